#pragma once

// The constructor options of the boosted lag forecaster classes, turned into the two records that
// describe a boosted lag model: the lag feature configuration and the boosting configuration.
//
//   full set      FerrolindeLagForecaster (and the automatic forecaster): every lag-feature list,
//                 the calendar flags, trend_features, five numeric booster overrides, splitters and
//                 target_mode; absent lists take the class's defaults, and the booster overrides
//                 and splitters are checked as the boosting estimators check them.
//   compact set   FerrolindeDirectForecaster, RectifiedRecursiveForecaster: lags, rolling_windows
//                 and four numeric overrides over the defaults, with no range test except that a
//                 NaN or infinite learning_rate is refused as the full set refuses it.
//
// Values this layer passes on unchecked (a window of 0, a percent over 100, a backend name) are
// judged by the core model. Refusals here are ValueErrors with their bare message.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/booster/config.hpp"
#include "core/forecasting/lag_features/config.hpp"
#include "core/forecasting/lag_forecaster.hpp"
#include "py/kit/call.hpp"

namespace ferrolinde::py::forecasting {

using U64List = std::optional<std::vector<std::uint64_t>>;

// The lag-feature and calendar options of the full set, as converted from Python.
struct FullLagOptions {
    U64List lags;
    U64List rolling_windows;
    U64List partial_rolling_mean_windows;
    U64List rolling_std_windows;
    U64List rolling_min_windows;
    U64List rolling_max_windows;
    std::optional<std::vector<std::uint8_t>> ewm_alpha_percents;
    U64List difference_lags;
    U64List rolling_trend_windows;
    std::optional<std::vector<std::string>> covariate_features;
    std::optional<std::map<std::string, std::vector<double>>> covariate_indicator_values;
    bool covariate_calendar_interactions = false;
    bool calendar_features = true;
    bool rich_calendar_features = false;
    bool elapsed_calendar_features = false;
    U64List elapsed_calendar_periods;
    bool trend_features = true;
};

// A class's substitutes for absent lists (lags, then the four rolling window lists).
struct LagDefaults {
    std::vector<std::uint64_t> lags;
    std::vector<std::uint64_t> windows;
};

// The numeric booster overrides (and, in the full set, the splitter names).
struct BoosterOverrides {
    std::optional<std::uint64_t> n_estimators;
    std::optional<double> learning_rate;
    std::optional<std::uint64_t> max_depth;
    std::optional<std::uint64_t> min_samples_leaf;
    std::optional<double> min_gain;
    std::optional<std::vector<std::string>> splitters;
};

// The argument converters of the option parameters; each names its argument in a TypeError.
U64List u64_list_argument(const kit::Call& call, std::string_view name);
FullLagOptions full_lag_options(const kit::Call& call);
BoosterOverrides booster_overrides(const kit::Call& call, bool full);

// Calendar features from the four calendar options: none without calendar_features; ElapsedIndex
// and the phases with elapsed_calendar_features; otherwise DayOfWeek, Month, Day, followed with
// rich_calendar_features by the rich columns, ElapsedIndex and the phases. Phases: one per period
// in order, skipping 0, 1 and periods already taken.
std::vector<core::CalendarFeature> build_calendar_features(bool calendar_features, bool rich_calendar_features,
                                                           bool elapsed_calendar_features,
                                                           const U64List& elapsed_calendar_periods);

core::LagFeatureConfig full_lag_feature_config(const FullLagOptions& options, const LagDefaults& defaults);
core::LagFeatureConfig compact_lag_feature_config(const U64List& lags, const U64List& rolling_windows);

// Defaults, the numeric overrides, then parsed splitters; then the estimators' hyperparameter
// checks on n_estimators, learning_rate, min_samples_leaf and min_gain.
core::BoosterConfig full_booster_config(const BoosterOverrides& overrides);
// Defaults and the numeric overrides; only a learning_rate that is not finite is refused
// ("learning_rate must be positive and finite", the estimators' check).
core::BoosterConfig compact_booster_config(const BoosterOverrides& overrides);

// "level", "delta_from_last" / "delta", "seasonal_delta_{m}" / "seasonal_delta:{m}" (an optional
// '+' and decimal digits), matched exactly; refusals quote the text.
core::LagTargetMode parse_lag_target_mode(std::string_view text);

}  // namespace ferrolinde::py::forecasting
