#pragma once

// The settings of the automatic forecaster ("ferrolinde_auto_forecast"), shared by its candidate
// builder, its validation and the model itself.

#include <cstdint>
#include <optional>
#include <string>

#include "core/booster/config.hpp"
#include "core/forecasting/forecast_objective.hpp"
#include "core/forecasting/lag_features/config.hpp"
#include "core/forecasting/lag_forecaster.hpp"

namespace ferrolinde::core {

struct AutoForecastConfig {
    std::optional<std::uint64_t> validation_window;    // rows per series and origin; absent: chosen at fit
    std::optional<std::uint64_t> max_candidate_count;  // how many default candidates (at most 13)
    LagTargetMode target_mode;
    BoosterConfig booster;
    LagFeatureConfig lag_features;
    std::string backend = "cpu";
    std::uint64_t season_length = 7;
    std::uint64_t validation_origin_count = 2;
    double baseline_displacement_gain = 0.03;
    double hard_winner_relative_gain = 0.05;
    double min_blend_weight = 0.15;
    double max_blend_weight = 0.85;
    std::uint64_t max_direct_horizon = 28;
    ForecastObjective objective = ForecastObjective::RmseWape;
};

}  // namespace ferrolinde::core
