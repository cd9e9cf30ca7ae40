/*
 * Converts the boosted lag forecasters' Python arguments into core lag-feature and booster
 * configurations. Reading and building are kept apart: u64_list_argument, full_lag_options and
 * booster_overrides only convert argument types into optional fields, and the config builders then
 * substitute defaults, derive the calendar and trend lists and run the booster checks. Absent
 * values take defaults, while given ones, even empty lists, are kept. parse_lag_target_mode parses
 * the target mode text on its own, without normalisation.
 */
#include "py/forecasting/lag_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/forecasting/texts.hpp"
#include "py/boosting/options.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/exceptions.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using Kind = core::CalendarFeature::Kind;

// Element converter for ewm_alpha_percents, which are stored as 8-bit values.
std::uint8_t to_u8(kit::Borrowed object) { return kit::to_integer<std::uint8_t>(object); }

// Only an absent list takes the fallback. An explicit [] stays empty, so [] switches a feature
// family off while None keeps the defaults.
std::vector<std::uint64_t> value_or(const U64List& given, const std::vector<std::uint64_t>& fallback) {
    return given ? *given : fallback;
}

// Starts from BoosterConfig's defaults and replaces only the fields whose override is present.
// Splitters are not applied here.
core::BoosterConfig booster_with_overrides(const BoosterOverrides& overrides) {
    core::BoosterConfig config;
    if (overrides.n_estimators) config.n_estimators = *overrides.n_estimators;
    if (overrides.learning_rate) config.learning_rate = *overrides.learning_rate;
    if (overrides.max_depth) config.max_depth = *overrides.max_depth;
    if (overrides.min_samples_leaf) config.min_samples_leaf = *overrides.min_samples_leaf;
    if (overrides.min_gain) config.min_gain = *overrides.min_gain;
    return config;
}

}  // namespace

U64List u64_list_argument(const kit::Call& call, std::string_view name) {
    return call.get(name, kit::optional(kit::list_of(kit::to_u64)));
}

// trend_features is not read here, so it stays true until the caller sets it.
FullLagOptions full_lag_options(const kit::Call& call) {
    FullLagOptions options;
    options.lags = u64_list_argument(call, "lags");
    options.rolling_windows = u64_list_argument(call, "rolling_windows");
    options.partial_rolling_mean_windows = u64_list_argument(call, "partial_rolling_mean_windows");
    options.rolling_std_windows = u64_list_argument(call, "rolling_std_windows");
    options.rolling_min_windows = u64_list_argument(call, "rolling_min_windows");
    options.rolling_max_windows = u64_list_argument(call, "rolling_max_windows");
    options.ewm_alpha_percents = call.get("ewm_alpha_percents", kit::optional(kit::list_of(to_u8)));
    options.difference_lags = u64_list_argument(call, "difference_lags");
    options.rolling_trend_windows = u64_list_argument(call, "rolling_trend_windows");
    options.covariate_features = call.get("covariate_features", kit::optional(kit::to_str_list));
    // Maps each covariate name to its list of float indicator values.
    options.covariate_indicator_values =
        call.get("covariate_indicator_values", kit::optional(kit::dict_of(kit::to_str, kit::to_f64_list)));
    options.covariate_calendar_interactions = call.get("covariate_calendar_interactions", kit::to_bool);
    options.calendar_features = call.get("calendar_features", kit::to_bool);
    options.rich_calendar_features = call.get("rich_calendar_features", kit::to_bool);
    options.elapsed_calendar_features = call.get("elapsed_calendar_features", kit::to_bool);
    options.elapsed_calendar_periods = u64_list_argument(call, "elapsed_calendar_periods");
    return options;
}

// With full false, min_gain and splitters are never read and stay empty, so the compact set keeps
// the default min_gain.
BoosterOverrides booster_overrides(const kit::Call& call, bool full) {
    BoosterOverrides overrides;
    overrides.n_estimators = call.get("n_estimators", kit::optional(kit::to_u64));
    overrides.learning_rate = call.get("learning_rate", kit::optional(kit::to_f64));
    overrides.max_depth = call.get("max_depth", kit::optional(kit::to_u64));
    overrides.min_samples_leaf = call.get("min_samples_leaf", kit::optional(kit::to_u64));
    if (full) {
        overrides.min_gain = call.get("min_gain", kit::optional(kit::to_f64));
        overrides.splitters = call.get("splitters", kit::optional(kit::to_str_list));
    }
    return overrides;
}

std::vector<core::CalendarFeature> build_calendar_features(bool calendar_features, bool rich_calendar_features,
                                                           bool elapsed_calendar_features,
                                                           const U64List& elapsed_calendar_periods) {
    std::vector<core::CalendarFeature> features;
    // When calendar_features is off, the result is empty whatever the other three flags say.
    if (!calendar_features) return features;
    const auto add_phases = [&] {
        if (!elapsed_calendar_periods) return;
        std::vector<std::uint64_t> taken;
        for (std::uint64_t period : *elapsed_calendar_periods) {
            // Example: periods [7, 1, 7, 12, 0] give phases for 7 and 12 only.
            if (period < 2 || std::find(taken.begin(), taken.end(), period) != taken.end()) continue;
            taken.push_back(period);
            features.push_back(core::CalendarFeature::elapsed_phase(period));
        }
    };
    // Elapsed mode replaces the day-of-week, month and day columns entirely and ignores
    // rich_calendar_features.
    if (elapsed_calendar_features) {
        features.push_back(core::CalendarFeature::of(Kind::ElapsedIndex));
        add_phases();
        return features;
    }
    for (Kind kind : {Kind::DayOfWeek, Kind::Month, Kind::Day}) features.push_back(core::CalendarFeature::of(kind));
    // Phases are added only in the rich or elapsed paths. Example: with calendar on, rich off and
    // periods [7], only the three base columns are produced.
    if (!rich_calendar_features) return features;
    // The rich path adds eleven columns after the three base ones, ending with ElapsedIndex.
    for (Kind kind : {Kind::DayOfWeekSin, Kind::DayOfWeekCos, Kind::MonthSin, Kind::MonthCos, Kind::DaySin, Kind::DayCos,
                      Kind::MonthStart, Kind::MonthMiddle, Kind::MonthEnd, Kind::DayOfYear, Kind::ElapsedIndex}) {
        features.push_back(core::CalendarFeature::of(kind));
    }
    add_phases();
    return features;
}

core::LagFeatureConfig full_lag_feature_config(const FullLagOptions& options, const LagDefaults& defaults) {
    core::LagFeatureConfig config;
    config.lags = value_or(options.lags, defaults.lags);
    // The rolling_windows argument fills the rolling mean windows, and its default also serves
    // std, min and max.
    config.rolling_mean_windows = value_or(options.rolling_windows, defaults.windows);
    // Partial rolling means default to empty, not to the class windows.
    config.partial_rolling_mean_windows = value_or(options.partial_rolling_mean_windows, {});
    config.rolling_std_windows = value_or(options.rolling_std_windows, defaults.windows);
    config.rolling_min_windows = value_or(options.rolling_min_windows, defaults.windows);
    config.rolling_max_windows = value_or(options.rolling_max_windows, defaults.windows);
    config.ewm_alpha_percents = options.ewm_alpha_percents.value_or(std::vector<std::uint8_t>{});
    config.calendar_features = build_calendar_features(options.calendar_features, options.rich_calendar_features,
                                                       options.elapsed_calendar_features,
                                                       options.elapsed_calendar_periods);
    // trend_features only decides these two defaults, from the effective lags and rolling means.
    config.difference_lags =
        value_or(options.difference_lags, options.trend_features ? config.lags : std::vector<std::uint64_t>{});
    config.rolling_trend_windows = value_or(
        options.rolling_trend_windows, options.trend_features ? config.rolling_mean_windows : std::vector<std::uint64_t>{});
    config.covariate_features = options.covariate_features.value_or(std::vector<std::string>{});
    config.covariate_indicator_values =
        options.covariate_indicator_values.value_or(std::map<std::string, std::vector<double>>{});
    config.covariate_calendar_interactions = options.covariate_calendar_interactions;
    return config;
}

core::LagFeatureConfig compact_lag_feature_config(const U64List& lags, const U64List& rolling_windows) {
    // Starts from LagFeatureConfig::default_config rather than a LagDefaults record, and replaces
    // only lags and rolling mean windows.
    core::LagFeatureConfig config = core::LagFeatureConfig::default_config();
    if (lags) config.lags = *lags;
    if (rolling_windows) config.rolling_mean_windows = *rolling_windows;
    return config;
}

core::BoosterConfig compact_booster_config(const BoosterOverrides& overrides) {
    // No range test here (a rate of 0 or below is the regressor's to refuse at fit), but a NaN or
    // infinite rate could never train: it is refused now, as the full set refuses it.
    if (overrides.learning_rate && !std::isfinite(*overrides.learning_rate)) {
        boosting::check_learning_rate(*overrides.learning_rate);
    }
    return booster_with_overrides(overrides);
}

core::BoosterConfig full_booster_config(const BoosterOverrides& overrides) {
    core::BoosterConfig config = booster_with_overrides(overrides);
    // Splitter names are parsed before the hyperparameter checks, so a bad splitter is refused
    // first. The checks read the merged values, so a default stands in for any absent override.
    if (overrides.splitters) config.splitters = boosting::parse_splitters(*overrides.splitters);
    boosting::Hyperparameters checked;
    checked.n_estimators = config.n_estimators;
    checked.min_samples_leaf = config.min_samples_leaf;
    checked.learning_rate = config.learning_rate;
    checked.min_gain = config.min_gain;
    boosting::validate_booster_hyperparameters(checked);
    return config;
}

core::LagTargetMode parse_lag_target_mode(std::string_view text) {
    // Matching is exact, with no trimming or case folding, so "Level" is refused.
    if (text == "level") return core::LagTargetMode::level();
    if (text == "delta_from_last" || text == "delta") return core::LagTargetMode::delta_from_last();
    constexpr std::string_view underscore = "seasonal_delta_";
    constexpr std::string_view colon = "seasonal_delta:";
    if (text.starts_with(underscore) || text.starts_with(colon)) {
        // Both prefixes are fifteen characters long, so one substr serves either spelling.
        const std::string_view rest = text.substr(underscore.size());
        std::string_view digits = rest;
        // Only one leading '+' is skipped. "+" alone leaves no digits and is refused as invalid.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t season = 0;
        bool valid = !digits.empty();
        for (char c : digits) {
            if (c < '0' || c > '9') {
                valid = false;
                break;
            }
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying that season*10+digit cannot exceed the 64-bit maximum, so a
            // too-long number is refused instead of wrapping.
            if (season > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                valid = false;
                break;
            }
            season = season * 10 + digit;
        }
        if (!valid) {
            // The message quotes the text after the prefix, including any '+', not the whole mode.
            kit::throw_value_error(fmt::format("seasonal_delta target_mode requires a positive integer season length, got {}",
                                               core::quoted_text(rest)));
        }
        // Example: "seasonal_delta_7" gives 7 and "seasonal_delta:+12" gives 12, while
        // "seasonal_delta_0" passes the digit loop and is refused here.
        if (season == 0) kit::throw_value_error("seasonal_delta target_mode requires a positive season length");
        return core::LagTargetMode::seasonal_delta(season);
    }
    kit::throw_value_error(fmt::format("unknown FerrolindeLagForecaster target_mode {}; expected 'level' or "
                                       "'delta_from_last' or 'seasonal_delta_<positive season length>'",
                                       core::quoted_text(text)));
}

}  // namespace ferrolinde::py::forecasting
