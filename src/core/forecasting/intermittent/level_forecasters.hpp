#pragma once

// The croston, sba and tsb panel forecasters: fit runs the method once per series (horizon 1) to
// get one fitted level per series; predict repeats that level at every step after the series' last
// training timestamp. The three share one fit and one predict body and differ in the method, their
// name and whether they carry beta. Their unfitted message is "{name} forecaster must be fitted".

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/intermittent/numerics.hpp"
#include "core/forecasting/local/fitted_state.hpp"

namespace ferrolinde::core {

// What a fit leaves of each series: its level and the timestamp its forecasts start from.
struct IntermittentSeriesLevel {
    double level = 0.0;
    ForecastTimestamp last_timestamp;
};

// The training frame's frequency and one fitted level per series, replaced as a whole by each fit.
// Prediction needs nothing else of the frame, so the rows are not kept: copying them would cost more
// than the whole fit.
struct IntermittentFittedState {
    ForecastFrequency frequency = ForecastFrequency::Daily;
    SeriesMap<IntermittentSeriesLevel> levels;
};

// The common body of the three; `method` is croston, sba or tsb. Series are fitted and forecast in
// parallel; a failing series reports as the first failing series in id order would.
class IntermittentLevelForecaster : public Forecaster {
public:
    // The shared frame checks (name in the messages), then fit_intermittent_levels.
    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return intermittent_method_name(method_); }
    // {"alpha", "beta" (tsb only), "model", "series_count" (null before a fit)}.
    json::Value metadata() const override;

    double alpha() const noexcept { return alpha_; }
    const std::optional<double>& beta() const noexcept { return beta_; }
    const IntermittentFittedState* fitted() const noexcept { return fitted_ ? &*fitted_ : nullptr; }

protected:
    IntermittentLevelForecaster(IntermittentMethod method, double alpha, std::optional<double> beta)
        : method_(method), alpha_(alpha), beta_(beta) {}

private:
    IntermittentMethod method_;
    double alpha_;
    std::optional<double> beta_;
    std::optional<IntermittentFittedState> fitted_;
};

class CrostonForecaster final : public IntermittentLevelForecaster {
public:
    // "{} must be in (0, 1]" with alpha.
    static CrostonForecaster create(double alpha);
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<CrostonForecaster>(*this); }

private:
    explicit CrostonForecaster(double alpha) : IntermittentLevelForecaster(IntermittentMethod::Croston, alpha, {}) {}
};

class SbaForecaster final : public IntermittentLevelForecaster {
public:
    static SbaForecaster create(double alpha);
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<SbaForecaster>(*this); }

private:
    explicit SbaForecaster(double alpha) : IntermittentLevelForecaster(IntermittentMethod::Sba, alpha, {}) {}
};

class TsbForecaster final : public IntermittentLevelForecaster {
public:
    // alpha, then beta, each "{} must be in (0, 1]".
    static TsbForecaster create(double alpha, double beta);
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<TsbForecaster>(*this); }

private:
    TsbForecaster(double alpha, double beta) : IntermittentLevelForecaster(IntermittentMethod::Tsb, alpha, beta) {}
};

// The rows' targets in frame order, each finite ("intermittent demand target at row {} must be
// finite") and non-negative ("... must be non-negative"), row numbers counted over the whole frame.
void check_intermittent_targets(const ForecastFrame& frame);

// The fitted level of a method's horizon-1 forecast: "intermittent method {} returned no fitted
// forecast" when empty (`empty_prefix` names the model in that text), and "intermittent method {}
// produced an invalid fitted level {}" when not finite or negative.
double intermittent_fitted_level(const std::vector<double>& forecast, IntermittentMethod method,
                                 std::string_view empty_prefix);

}  // namespace ferrolinde::core
