#pragma once

// The automatic forecaster ("ferrolinde_auto_forecast"): cuts rolling validation origins out of
// the history, validates every candidate of the default list on them, turns the scores into
// blending weights (overall, per horizon and per series) by validation gating, refits the weighted
// candidates on the whole frame and forecasts their weighted sum. It offers the `Forecaster`
// operations without being one, plus a settings-only copy for backtests. A failed fit leaves the
// previous fitted state untouched.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/auto/auto_config.hpp"
#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/validation_scores.hpp"

namespace ferrolinde::core {

class AutoForecastModel {
public:
    static constexpr std::string_view kModel = "ferrolinde_auto_forecast";

    struct Member {
        std::string name;
        std::shared_ptr<const Forecaster> model;  // fitted; never changed after the fit
    };

    struct Fitted {
        std::vector<Member> members;  // by name
        std::map<std::string, json::Value> member_metadata;
        LagFeatureConfig effective_lag_config;
        std::vector<ValidationScore> validation_scores;
        WeightMap weights;
        std::map<std::uint64_t, WeightMap> horizon_weights;
        std::map<std::string, WeightMap> series_weights;
        std::uint64_t validation_window = 0;
        std::uint64_t validation_origin_count = 0;
        bool nonnegative_output = false;
    };

    // Checks, in order (CoreError::InvalidInput): season_length 0, validation_window 0,
    // validation_origin_count 0, max_direct_horizon 0, the two gains outside [0, 1] or not finite,
    // blend weights not satisfying 0 <= min <= max <= 1, max_candidate_count 0.
    static AutoForecastModel create(AutoForecastConfig config);

    void fit(const ForecastFrame& frame);
    ForecastResult predict(std::uint64_t horizon) const;
    json::Value metadata() const;
    // Before a fit on `training`, nothing fitted: refuses a horizon above max_direct_horizon when the
    // direct or rectified-recursive candidate is configured and the data leaves it eligible, by the
    // rules validation applies before its first fit ("direct forecaster was fitted for {} horizons
    // but {} were requested"): such a candidate may become a member fitted for max_direct_horizon
    // steps, and whether it does depends on scores only a fit gives. Above max_direct_horizon the
    // frame is judged by the fit's own preparation, so a frame the fit would refuse is refused here
    // with the fit's message; up to it nothing is checked.
    void check_forecast_horizon(const ForecastFrame& training, std::uint64_t horizon) const;
    // The settings without any fitted state.
    AutoForecastModel clone_unfitted() const { return AutoForecastModel(config_); }

    const AutoForecastConfig& config() const noexcept { return config_; }
    const std::shared_ptr<const Fitted>& fitted() const noexcept { return fitted_; }

private:
    explicit AutoForecastModel(AutoForecastConfig config) : config_(std::move(config)) {}

    AutoForecastConfig config_;
    std::shared_ptr<const Fitted> fitted_;
};

}  // namespace ferrolinde::core
