/*
 * Validates a LagFeatureConfig and derives its ordered column names for LagFeatureLayout::build,
 * serialises the config for metadata, and computes how much prior history one training row needs.
 * build always runs validate before column_names, so naming only sees configs that passed every
 * rule. The resulting name list fixes each column's position in the layout. The indicator
 * tolerance is shared: it decides when two indicator values count as duplicates, and when
 * covariate_value_text prints a value without decimals.
 */
#include "core/forecasting/lag_features/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// Two indicator values this close are one value (and a covariate this close to a value matches it).
constexpr double indicator_tolerance = 1e-12;

// Empty lists pass. The first entry below the minimum throws with the given message.
void require_at_least(const std::vector<std::uint64_t>& values, std::uint64_t minimum, const char* message) {
    for (std::uint64_t value : values) {
        if (value < minimum) throw_invalid_input(message);
    }
}

// Folds the maximum of `values` into `current`, so calls can be chained across several lists
// starting from 0.
std::uint64_t largest(std::uint64_t current, const std::vector<std::uint64_t>& values) {
    for (std::uint64_t value : values) current = std::max(current, value);
    return current;
}

json::Value unsigned_array(const std::vector<std::uint64_t>& values) {
    json::Value::Array array;
    array.reserve(values.size());
    for (std::uint64_t value : values) array.emplace_back(value);
    return json::Value(std::move(array));
}

// Rules are checked in a fixed order and the first broken one throws, so the error reported
// depends on this order.
void validate(const LagFeatureConfig& config) {
    const bool any_feature = !config.lags.empty() || !config.rolling_mean_windows.empty() ||
                             !config.partial_rolling_mean_windows.empty() || !config.rolling_std_windows.empty() ||
                             !config.rolling_min_windows.empty() || !config.rolling_max_windows.empty() ||
                             !config.ewm_alpha_percents.empty() || !config.difference_lags.empty() ||
                             !config.rolling_trend_windows.empty() || !config.calendar_features.empty() ||
                             !config.covariate_features.empty() || !config.covariate_indicator_values.empty();
    // The default config passes this check because its lags list holds 1.
    if (!any_feature) throw_invalid_input("lag feature config must contain at least one feature");
    require_at_least(config.lags, 1, "target lags must be positive");
    require_at_least(config.rolling_mean_windows, 1, "rolling mean windows must be positive");
    require_at_least(config.partial_rolling_mean_windows, 1, "partial rolling mean windows must be positive");
    require_at_least(config.rolling_std_windows, 1, "rolling standard deviation windows must be positive");
    require_at_least(config.rolling_min_windows, 1, "rolling minimum windows must be positive");
    require_at_least(config.rolling_max_windows, 1, "rolling maximum windows must be positive");
    for (std::uint8_t percent : config.ewm_alpha_percents) {
        if (percent < 1 || percent > 100) throw_invalid_input("EWM alpha percents must be in 1..=100");
    }
    require_at_least(config.difference_lags, 1, "difference lags must be positive");
    // Windows of 0 or 1 are refused here, unlike the other window lists, which only refuse 0.
    require_at_least(config.rolling_trend_windows, 2, "rolling trend windows must be at least 2");

    std::size_t phases = 0;
    for (const CalendarFeature& feature : config.calendar_features) {
        if (feature.kind != CalendarFeature::Kind::ElapsedPhase) continue;
        if (feature.period < 2) throw_invalid_input("elapsed calendar phase periods must be at least 2");
        ++phases;
    }
    // A second ElapsedPhase entry is refused even when it repeats the same period.
    if (phases > 1) throw_invalid_input("at most one elapsed calendar phase period is supported");

    for (std::size_t index = 0; index < config.covariate_features.size(); ++index) {
        const std::string& name = config.covariate_features[index];
        if (name.empty()) throw_invalid_input("covariate feature names must not be empty");
        // Each name is compared only with the names before it, so a duplicate is reported at its
        // second occurrence. The check is quadratic in the list length.
        const auto earlier_end = config.covariate_features.begin() + static_cast<std::ptrdiff_t>(index);
        if (std::find(config.covariate_features.begin(), earlier_end, name) != earlier_end) {
            throw_invalid_input("covariate feature names must be unique");
        }
    }

    // Map keys are already unique, so only each key's value list needs a duplicate check. Values
    // within 1e-12 of each other count as equal, for example 1.0 and 1.0 + 1e-13.
    for (const auto& [name, values] : config.covariate_indicator_values) {
        if (name.empty()) throw_invalid_input("covariate indicator names must not be empty");
        if (values.empty()) throw_invalid_input(fmt::format("covariate indicator {} must include at least one value", name));
        for (std::size_t index = 0; index < values.size(); ++index) {
            const double value = values[index];
            // Checked before the pairwise loop, so every earlier value in that comparison is
            // already known to be finite.
            if (!std::isfinite(value)) throw_invalid_input(fmt::format("covariate indicator {} values must be finite", name));
            for (std::size_t earlier = 0; earlier < index; ++earlier) {
                if (std::abs(values[earlier] - value) <= indicator_tolerance) {
                    throw_invalid_input(fmt::format("covariate indicator {} values must be unique", name));
                }
            }
        }
    }
}

std::vector<std::string> column_names(const LagFeatureConfig& config) {
    std::vector<std::string> names;
    // Generic over the element type; each entry becomes prefix plus its decimal value. For
    // example, lag 7 becomes "target_lag_7", and repeated entries give repeated names.
    const auto numbered = [&](const auto& values, std::string_view prefix) {
        for (const auto value : values) names.push_back(fmt::format("{}{}", prefix, value));
    };
    numbered(config.lags, "target_lag_");
    numbered(config.rolling_mean_windows, "target_roll_mean_");
    numbered(config.partial_rolling_mean_windows, "target_partial_roll_mean_");
    numbered(config.rolling_std_windows, "target_roll_std_");
    numbered(config.rolling_min_windows, "target_roll_min_");
    numbered(config.rolling_max_windows, "target_roll_max_");
    for (std::uint8_t percent : config.ewm_alpha_percents) {
        // Zero-padded to three digits, so 5 becomes "target_ewm_alpha_005" and 100 becomes
        // "target_ewm_alpha_100".
        names.push_back(fmt::format("target_ewm_alpha_{:03}", static_cast<unsigned>(percent)));
    }
    numbered(config.difference_lags, "target_delta_lag_");
    numbered(config.rolling_trend_windows, "target_roll_trend_");

    // Calendar names are kept in their own vector because the interaction block below reuses them.
    std::vector<std::string> calendar;
    push_calendar_column_names(calendar, config.calendar_features);
    names.insert(names.end(), calendar.begin(), calendar.end());
    for (const std::string& covariate : config.covariate_features) names.push_back("covariate_" + covariate);
    const std::vector<std::string> indicators = push_covariate_indicator_column_names(config.covariate_indicator_values);
    names.insert(names.end(), indicators.begin(), indicators.end());

    // Covariate-major: each covariate is paired with every calendar column, then each indicator
    // is. Two covariates and three calendar columns give six covariate products. With no calendar
    // features this block adds nothing.
    if (config.covariate_calendar_interactions) {
        for (const std::string& covariate : config.covariate_features) {
            for (const std::string& column : calendar) names.push_back(fmt::format("covariate_{}_x_{}", covariate, column));
        }
        for (const std::string& indicator : indicators) {
            for (const std::string& column : calendar) names.push_back(fmt::format("{}_x_{}", indicator, column));
        }
    }
    return names;
}

}  // namespace

// Example: lags {1, 7} and difference_lags {7} give max(7, 7 + 1) = 8.
std::uint64_t LagFeatureConfig::required_history() const {
    std::uint64_t needed = 0;
    needed = largest(needed, lags);
    needed = largest(needed, rolling_mean_windows);
    needed = largest(needed, rolling_std_windows);
    needed = largest(needed, rolling_min_windows);
    needed = largest(needed, rolling_max_windows);
    needed = largest(needed, rolling_trend_windows);
    for (std::uint64_t lag : difference_lags) {
        // Adding 1 to the largest uint64 would wrap to 0, so that lag is kept as is.
        const std::uint64_t span = lag == std::numeric_limits<std::uint64_t>::max() ? lag : lag + 1;
        needed = std::max(needed, span);
    }
    // Partial rolling means and EWMs need one prior value but no more, so they raise the count
    // only when everything else left it at 0.
    if (needed == 0 && (!partial_rolling_mean_windows.empty() || !ewm_alpha_percents.empty())) needed = 1;
    return needed;
}

json::Value LagFeatureConfig::to_json() const {
    json::Value::Object object;
    json::Value::Array calendar;
    for (const CalendarFeature& feature : calendar_features) calendar.push_back(feature.to_json());
    object.emplace("calendar_features", json::Value(std::move(calendar)));
    object.emplace("covariate_calendar_interactions", json::Value(covariate_calendar_interactions));
    json::Value::Array covariates;
    for (const std::string& name : covariate_features) covariates.emplace_back(name);
    object.emplace("covariate_features", json::Value(std::move(covariates)));
    json::Value::Object indicators;
    for (const auto& [name, values] : covariate_indicator_values) {
        json::Value::Array array;
        for (double value : values) array.emplace_back(value);
        indicators.emplace(name, json::Value(std::move(array)));
    }
    object.emplace("covariate_indicator_values", json::Value(std::move(indicators)));
    object.emplace("difference_lags", unsigned_array(difference_lags));
    json::Value::Array percents;
    for (std::uint8_t percent : ewm_alpha_percents) percents.emplace_back(static_cast<std::uint64_t>(percent));
    object.emplace("ewm_alpha_percents", json::Value(std::move(percents)));
    object.emplace("lags", unsigned_array(lags));
    object.emplace("partial_rolling_mean_windows", unsigned_array(partial_rolling_mean_windows));
    object.emplace("rolling_max_windows", unsigned_array(rolling_max_windows));
    object.emplace("rolling_mean_windows", unsigned_array(rolling_mean_windows));
    object.emplace("rolling_min_windows", unsigned_array(rolling_min_windows));
    object.emplace("rolling_std_windows", unsigned_array(rolling_std_windows));
    object.emplace("rolling_trend_windows", unsigned_array(rolling_trend_windows));
    return json::Value(std::move(object));
}

LagFeatureLayout LagFeatureLayout::build(LagFeatureConfig config) {
    // Validation must come first: column_names assumes, for example, at most one elapsed phase and
    // unique covariate names.
    validate(config);
    std::vector<std::string> names = column_names(config);
    return LagFeatureLayout(std::move(config), std::move(names));
}

std::string covariate_value_text(double value) {
    // A value within 1e-12 of its truncation is printed without decimals, so 3.0000000000001
    // becomes "3", matching the tolerance used in validation.
    const bool whole = std::abs(value - std::trunc(value)) <= indicator_tolerance;
    const std::string plain = whole ? fmt::format("{:.0f}", value) : fmt::format("{:.6f}", value);
    std::string text;
    // The extra 2 bytes cover the single "-" to "neg" expansion.
    text.reserve(plain.size() + 2);
    for (char c : plain) {
        if (c == '-') {
            text += "neg";
        } else if (c == '.') {
            text += 'p';
        } else {
            text += c;
        }
    }
    return text;
}

std::vector<std::string> push_covariate_indicator_column_names(
    const std::map<std::string, std::vector<double>>& indicator_values) {
    std::vector<std::string> names;
    // std::map iteration yields keys in byte order. For example, {"rain": [0, 1.5]} gives
    // "covariate_rain_is_0" then "covariate_rain_is_1p500000".
    for (const auto& [name, values] : indicator_values) {
        for (double value : values) names.push_back(fmt::format("covariate_{}_is_{}", name, covariate_value_text(value)));
    }
    return names;
}

}  // namespace ferrolinde::core
