#pragma once

// The `intermittent_demand` model: per series it holds back the last w observations, scores the
// intermittent methods on them (zero, tsb, sba, croston and, when the training part is long enough,
// adida), keeps the method with the lowest validation loss (ties to the earlier method of
// IntermittentMethod) and refits it on the whole series. The refitted level is the series' flat
// forecast; one holdout length w serves every series.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/intermittent/numerics.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

struct IntermittentSeriesState {
    double level = 0.0;
    double validation_loss = 0.0;
    double zero_fraction = 0.0;  // over the whole series
    IntermittentMethod method = IntermittentMethod::Zero;
};

struct IntermittentDemandState {
    ForecastFrame frame;
    SeriesMap<IntermittentSeriesState> series;
    std::uint64_t validation_window = 0;  // the holdout length the fit used
};

class IntermittentDemandForecaster final : public Forecaster {
public:
    // smoothing_params_check: alpha, beta ("{} must be in (0, 1]"), "intermittent demand ADIDA
    // bucket_size must be positive", "intermittent demand validation_window must be positive".
    static IntermittentDemandForecaster create(IntermittentDemandConfig config);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return "intermittent_demand"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override {
        return std::make_unique<IntermittentDemandForecaster>(*this);
    }

    const IntermittentDemandConfig& config() const noexcept { return config_; }
    const IntermittentDemandState* state() const noexcept { return state_ ? &*state_ : nullptr; }

private:
    explicit IntermittentDemandForecaster(IntermittentDemandConfig config) : config_(config) {}

    IntermittentDemandConfig config_;
    std::optional<IntermittentDemandState> state_;
};

// The holdout loss of `forecast` against `actual` under the objective ("intermittent validation
// length mismatch" when the lengths differ): rmse; wape (Σ|f − y| / Σ|y|, or Σ|f| when Σ|y| is 0);
// rmse_wape, the mean of wape and the rmse scaled by the mean |y| (by 1e-12 when that is 0 and the
// rmse is not).
double intermittent_validation_loss(std::span<const double> actual, std::span<const double> forecast,
                                    ForecastObjective objective);

// One series of a fitted state: steps 1..horizon at the level, labelled "intermittent_demand";
// "empty series history" without rows, "missing intermittent fitted state for series {}" without
// an entry.
std::vector<ForecastPrediction> intermittent_series_forecast(const SeriesRows& series,
                                                             const IntermittentDemandState& state,
                                                             std::uint64_t horizon);

// {"level", "method", "series_id", "validation_loss", "zero_fraction"}.
json::Value intermittent_series_json(std::string_view series_id, const IntermittentSeriesState& state);

}  // namespace ferrolinde::core
