#pragma once

// The prediction loop of the piecewise-linear seasonal forecaster: the point prediction and the
// interval rows of every future timestamp of one fitted series, and the driver that runs it for
// every fitted series on the worker pool and assembles the result.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/forecasting/piecewise/fitted_state.hpp"
#include "core/forecasting/prediction.hpp"
#include "core/forecasting/result.hpp"

namespace ferrolinde::core {

// Future timestamps by fitted series id.
using PiecewiseTimestampsBySeries = PiecewiseNameMap<std::vector<ForecastTimestamp>>;

// One forecast point: its prediction and its interval rows (none when no intervals are wanted).
struct PiecewisePredictionItem {
    ForecastPrediction prediction;
    std::vector<ForecastIntervalPrediction> intervals;
};

// For each timestamp in order (step = position from 1): the point forecast and, when
// `intervals_wanted`, the interval rows at every configured level from the residual root mean
// square `residual_rms` and the trend draws. The first error of a point ends the series.
std::vector<PiecewisePredictionItem> piecewise_series_predictions(std::span<const ForecastTimestamp> timestamps,
                                                                  const FittedPiecewiseLinearSeasonalSeries& fitted,
                                                                  std::string_view series_id,
                                                                  const PiecewiseLinearSeasonalConfig& config,
                                                                  bool intervals_wanted, double residual_rms);

// One fitted series: its timestamps looked up in `timestamps` ("missing prediction timestamps for
// series {}"), the residual root mean square computed when intervals are wanted, then the loop above.
std::vector<PiecewisePredictionItem> predict_piecewise_series(const PiecewiseLinearSeasonalConfig& config,
                                                              const PiecewiseTimestampsBySeries& timestamps,
                                                              std::string_view series_id,
                                                              const FittedPiecewiseLinearSeasonalSeries& fitted);

// Every fitted series in parallel (one task per series; the error of the first failing series in
// id order), its timestamps from `timestamps` ("missing prediction timestamps for series {}"),
// then all predictions and all intervals assembled into one result.
ForecastResult piecewise_series_prediction_driver(const PiecewiseLinearSeasonalConfig& config,
                                                  const FittedPiecewiseLinearSeasonalState& state,
                                                  const PiecewiseTimestampsBySeries& timestamps);

// (series id, the timestamps of steps 1..horizon counted from its anchor) for every fitted series
// in id order; the first timestamp error ends the list. The caller refuses a zero horizon.
std::vector<std::pair<std::string, std::vector<ForecastTimestamp>>> piecewise_horizon_timestamps(
    const FittedPiecewiseLinearSeasonalState& state, std::uint64_t horizon);

// Appends each timestamp written "%Y-%m-%dT%H:%M:%S", in order.
void format_forecast_timestamp_fold(std::span<const ForecastTimestamp> timestamps, std::vector<std::string>& texts);

// The up-front check of every future output over `horizon` steps, before any step is worked out:
// the last step of every series placed on the time axis (the errors of advance_forecast_timestamp,
// "forecast horizon is too large" or "forecast timestamp overflow", that the steps would meet on
// the way), then series × horizon outputs of `record_bytes` each through the horizon guard.
void check_piecewise_future_steps(const FittedPiecewiseLinearSeasonalState& state, std::uint64_t horizon,
                                  std::size_t record_bytes);

// The origin every future output of a series counts its steps from: its anchor timestamp (the last
// row given to fit), else its last training timestamp.
ForecastTimestamp piecewise_anchor_timestamp(const FittedPiecewiseLinearSeasonalState& state, std::string_view series_id,
                                             const FittedPiecewiseLinearSeasonalSeries& fitted);

}  // namespace ferrolinde::core
