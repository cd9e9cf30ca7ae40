#pragma once

// Feature construction of the neural panel forecaster: the future feature terms derived from the
// configuration (Fourier and custom seasonalities, event offsets, future regressors), the value of
// one term at a history row or a future timestamp, and the training windows of
// every series (n_lags past targets followed by n_forecasts future targets).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "neural/forecasting/panel_config.hpp"

namespace ferrolinde::neural {

// The value of one feature, or the text of why it has none.
struct FeatureOutcome {
    double value = 0.0;
    std::optional<std::string> error;
};

// The future feature terms in their fixed order: daily, weekly, yearly Fourier terms (sin then cos per
// harmonic), custom seasonalities by name, event offsets by event name then offset order, future
// regressors by name.
std::vector<FutureFeatureSpec> build_future_feature_specs(const NeuralPanelConfig& config);

// (position, period) in hours: the hour of the day, of the week (Monday first) or of the year, or
// the hours since 1970-01-01 for a custom period. Fractions of a second are ignored.
std::pair<double, double> seasonal_position(const SeasonalityBasis& basis, core::ForecastTimestamp timestamp);

// The value times the condition covariate, looked up in the known covariates, then the static
// ones. The condition is the feature's own, else the conditions map's entry for the seasonality name
// (the second ':'-separated part of the feature name); without one the value is unchanged.
FeatureOutcome conditional_seasonality_factor(std::string_view feature_name, double value,
                                              const core::Covariates* known, const core::Covariates* statics,
                                              const NameMap<std::optional<std::string>>& conditions,
                                              const std::optional<std::string>& condition_name);

// One future feature term at a history row, from the row's own covariates. A missing regressor's text is
// the display of the argument error ("invalid argument: missing required covariate ...").
FeatureOutcome future_feature_value_for_row(const FutureFeatureSpec& spec, const core::ForecastRow& row,
                                            const NeuralPanelConfig& config);

// One future feature term at a future timestamp, from the known future covariates and then the series'
// static covariates (either may be absent).
FeatureOutcome future_feature_value_at(const FutureFeatureSpec& spec, core::ForecastTimestamp timestamp,
                                       const core::Covariates* known, const core::Covariates* statics,
                                       const NameMap<std::optional<std::string>>& conditions);

// One series of the training frame. Row r of the series is at trend position r.
struct PanelSeries {
    std::string series_id;
    std::vector<double> targets;               // raw, in time order
    std::vector<double> feature_values;        // row-major: one value per feature term per row
    std::vector<std::vector<double>> lagged;   // per lagged regressor (name order), one value per row
    std::uint64_t window_count = 0;
};

// One training window: rows start .. start + n_lags + n_forecasts - 1 of its series.
struct PanelWindow {
    std::size_t series = 0;  // index into PanelFeatureSet::series
    std::uint64_t start = 0;
    std::uint64_t index_in_series = 0;
};

struct PanelFeatureSet {
    NeuralPanelConfig config;  // the validated copy the features were built from
    std::vector<FutureFeatureSpec> specs;
    std::vector<std::string> feature_names;
    std::vector<PanelSeries> series;  // frame order
    std::vector<PanelWindow> windows;  // series after series, starts ascending
    NameMap<std::vector<double>> target_tails;  // the last max(n_lags, 1) raw targets

    const PanelSeries& series_of(const PanelWindow& window) const { return series[window.series]; }
    double lag_target(const PanelWindow& window, std::uint64_t lag) const;
    double future_target(const PanelWindow& window, std::uint64_t step) const;
    // The feature term values at window position p (0 .. n_lags + n_forecasts - 1).
    std::span<const double> feature_row(const PanelWindow& window, std::uint64_t position) const;
    // The covariate network's input: each lagged regressor's last values before the forecast part.
    std::vector<double> lagged_covariate_input(const PanelWindow& window) const;
};

// Validates a copy of the configuration, then builds feature terms and windows. Failures are
// NeuralError::InvalidArgument: the configuration's, a series shorter than n_lags + n_forecasts,
// a lagged regressor missing in a window row ("missing required covariate '{}' for series {} at
// {}"), and a future feature that fails on a row (its text behind "invalid input: "). The first
// failure in series, window, lagged-before-future and row order decides.
PanelFeatureSet build_panel_features(const core::ForecastFrame& frame, const NeuralPanelConfig& config);

// For each lagged regressor (name, n) in name order, the last min(n, length) values of its history;
// a regressor without a history adds nothing.
std::vector<double> gather_lagged_covariate_window(const NeuralPanelConfig& config,
                                                   const NameMap<std::vector<double>>& histories);

// "missing required covariate '{}' for series {} at {}".
std::string missing_covariate_message(std::string_view name, std::string_view series_id,
                                      core::ForecastTimestamp timestamp);

}  // namespace ferrolinde::neural
