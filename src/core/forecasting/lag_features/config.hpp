#pragma once

// What the boosted lag models compute from a series' history before a regressor sees it
// (`LagFeatureConfig`), and the validated, immutable column layout every feature row of one model
// follows (`LagFeatureLayout`). Lists keep the caller's order; repeated entries give repeated
// columns.
//
// Column order: lags, rolling means, partial rolling means, rolling standard deviations, rolling
// minima, rolling maxima, EWMs, difference lags, rolling trends, calendar columns, covariates,
// covariate indicators, then (with `covariate_calendar_interactions`) the products of every
// covariate and indicator column with every calendar column.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/forecasting/lag_features/calendar.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

struct LagFeatureConfig {
    std::vector<std::uint64_t> lags{1};
    std::vector<std::uint64_t> rolling_mean_windows;
    std::vector<std::uint64_t> partial_rolling_mean_windows;
    std::vector<std::uint64_t> rolling_std_windows;
    std::vector<std::uint64_t> rolling_min_windows;
    std::vector<std::uint64_t> rolling_max_windows;
    std::vector<std::uint8_t> ewm_alpha_percents;
    std::vector<CalendarFeature> calendar_features;
    std::vector<std::uint64_t> difference_lags;
    std::vector<std::uint64_t> rolling_trend_windows;
    std::vector<std::string> covariate_features;
    // Keys in byte order; each value list in the given order.
    std::map<std::string, std::vector<double>> covariate_indicator_values;
    bool covariate_calendar_interactions = false;

    // Lags [1], everything else empty, interactions off (the member initialisers).
    static LagFeatureConfig default_config() { return LagFeatureConfig{}; }

    // The prior observations one training row needs: the largest lag, rolling window (mean,
    // standard deviation, minimum, maximum, trend) and difference lag + 1 (saturating); when none
    // is set, 1 if a partial rolling mean or an EWM is, else 0 (calendar and covariate columns
    // need no history).
    std::uint64_t required_history() const;

    // The thirteen fields as a generic object (keys in byte order), for forecaster metadata.
    json::Value to_json() const;

    friend bool operator==(const LagFeatureConfig&, const LagFeatureConfig&) = default;
};

class LagFeatureLayout {
public:
    // Validates the configuration (the first broken rule throws CoreError::InvalidInput) and fixes
    // the column names.
    static LagFeatureLayout build(LagFeatureConfig config);

    const LagFeatureConfig& config() const noexcept { return config_; }
    const std::vector<std::string>& feature_names() const noexcept { return feature_names_; }
    std::size_t column_count() const noexcept { return feature_names_.size(); }

    friend bool operator==(const LagFeatureLayout&, const LagFeatureLayout&) = default;

private:
    LagFeatureLayout(LagFeatureConfig config, std::vector<std::string> names)
        : config_(std::move(config)), feature_names_(std::move(names)) {}

    LagFeatureConfig config_;
    std::vector<std::string> feature_names_;
};

// The value part of an indicator column name: no decimals when the value lies within 1e-12 of its
// integer part, else six decimals; then '-' becomes "neg" and '.' becomes 'p' (1 → "1",
// -2 → "neg2", 0.25 → "0p250000").
std::string covariate_value_text(double value);

// "covariate_{name}_is_{value text}" for every indicator value, names in byte order and values in
// list order.
std::vector<std::string> push_covariate_indicator_column_names(
    const std::map<std::string, std::vector<double>>& indicator_values);

}  // namespace ferrolinde::core
