#pragma once

// Forecasts of a fitted neural panel record: for every fitted series and step, the trend, the
// future features and the two networks' parts summed in scaled units, restored to target units,
// and the quantile band around that median. Shared by the panel forecaster and its lane variant.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/forecasting/result.hpp"
#include "neural/forecasting/neural_panel.hpp"

namespace ferrolinde::neural {

struct PanelForecastStep {
    core::ForecastTimestamp timestamp;
    std::vector<double> quantiles;  // one per configured level, never decreasing
};

// Series id (ascending) -> steps 1..horizon.
using PanelQuantileForecast = NameMap<std::vector<PanelForecastStep>>;

// Series id -> timestamp -> the covariates known there.
using KnownFutureIndex = NameMap<std::map<core::ForecastTimestamp, const core::Covariates*>>;

KnownFutureIndex index_known_future(const KnownFutureCovariates& known);

// The forecast of every fitted series. Refuses an unfitted record ("NeuralPanelForecaster must be
// fit before predict"), a horizon whose step lists would not fit in memory ("forecast horizon is
// too large"), a series without a last row, a failing network pass, a timestamp beyond the range
// and a future feature without a value (CoreError::InvalidInput). The network parts of steps past
// n_forecasts repeat the last step's.
PanelQuantileForecast panel_forecast(const NeuralPanelModel& model, std::uint64_t horizon,
                                     const KnownFutureCovariates* known);

// The medians of a forecast as a result, model key `model_key`.
core::ForecastResult forecast_medians(const PanelQuantileForecast& forecast, std::size_t median_position,
                                      std::string_view model_key);

// The network's output for one row on the configured backend; a failure is CoreError::InvalidInput
// with the neural error's display text.
std::vector<double> forward_network_row(const NeuralPanelModel& model, const MlpState& network,
                                        const std::vector<double>& row);

// The autoregressive input of one series at its forecast origin: the last n_lags scaled targets,
// each less the trend at its own position in the series.
std::vector<double> ar_forecast_input(const NeuralPanelModel& model, std::string_view series_id,
                                      const std::vector<double>& tail);

// The series' length as the trend positions count it (its series_lengths entry, 0 when absent).
std::uint64_t fitted_length(const NeuralPanelModel& model, std::string_view series_id);

// Refuses a horizon whose step records (`bytes_per_step` each, for every series) would not fit in
// memory, with "forecast horizon is too large".
void check_forecast_memory(std::size_t series_count, std::uint64_t horizon, std::uint64_t bytes_per_step);

}  // namespace ferrolinde::neural
