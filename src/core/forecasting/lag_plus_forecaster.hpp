#pragma once

// The lag-plus model ("lag_plus"): the global boosted lag model plus three additive bias
// corrections learned on a holdout at the end of every series (per forecast horizon, per calendar
// bucket of day number mod the seasonal period, per series), each a mean residual shrunk towards
// zero by a pseudo-count. The corrections stay only when they do not worsen the validation
// objective on the holdout; the lag model is then refitted on the whole frame and every forecast is
// its forecast plus the kept corrections. A failed fit leaves the model exactly as it was: the new
// inner model is fitted before it replaces the old one.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/booster/config.hpp"
#include "core/forecasting/forecast_objective.hpp"
#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/lag_features/config.hpp"
#include "core/forecasting/lag_forecaster.hpp"

namespace ferrolinde::core {

struct LagPlusSettings {
    std::optional<std::uint64_t> validation_window;       // absent: chosen from the shortest series
    std::optional<std::uint64_t> seasonal_bucket_period;  // absent: no seasonal correction
    LagTargetMode target_mode;
    BoosterConfig booster;
    LagFeatureConfig lag_features;
    std::string backend = "cpu";
    double shrinkage_strength = 4.0;
    ForecastObjective objective = ForecastObjective::RmseWape;
};

struct LagPlusFittedState {
    std::map<std::uint64_t, double> horizon_corrections;
    std::map<std::uint64_t, double> seasonal_corrections;
    std::map<std::string, double, std::less<>> series_corrections;
    std::uint64_t validation_window = 0;
    double base_rmse = 0.0;
    double corrected_rmse = 0.0;
    double base_wape = 0.0;
    double corrected_wape = 0.0;
    double base_objective = 0.0;
    double corrected_objective = 0.0;
    ForecastObjective objective = ForecastObjective::RmseWape;
    bool enabled = false;
};

class LagPlusForecaster final : public Forecaster {
public:
    static constexpr std::string_view kModel = "lag_plus";
    static constexpr std::string_view kNotFitted = "LagPlus must be fitted";

    // Checks, in order: validation_window 0, shrinkage_strength not finite or negative,
    // seasonal_bucket_period 0 or above 2147483647; then builds the inner lag model (its errors
    // pass unchanged).
    static LagPlusForecaster create(LagPlusSettings settings);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return kModel; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<LagPlusForecaster>(*this); }

    const LagPlusSettings& settings() const noexcept { return settings_; }
    const std::optional<LagPlusFittedState>& fitted() const noexcept { return fitted_; }
    const FerrolindeLagForecaster& inner() const noexcept { return inner_; }

private:
    LagPlusForecaster(LagPlusSettings settings, FerrolindeLagForecaster inner)
        : settings_(std::move(settings)), inner_(std::move(inner)) {}

    LagPlusSettings settings_;
    FerrolindeLagForecaster inner_;
    std::optional<LagPlusFittedState> fitted_;
};

// The calendar bucket of a timestamp: its proleptic Gregorian day number (0001-01-01 is day 1)
// modulo `period`, a Euclidean remainder; the time of day is ignored.
std::uint64_t lag_plus_seasonal_bucket(ForecastTimestamp timestamp, std::uint64_t period);

// mean(values) * n / (n + strength), the values summed in order; NaN for no values.
double lag_plus_shrunken_mean(std::span<const double> values, double strength);

// The inner prediction relabelled "lag_plus", its mean plus the horizon, seasonal (when a period
// is set) and series corrections, added in that order (a missing entry counts as 0).
ForecastPrediction lag_plus_adjust_prediction(const ForecastPrediction& inner, const LagPlusFittedState& state,
                                              std::optional<std::uint64_t> seasonal_bucket_period);

}  // namespace ferrolinde::core
