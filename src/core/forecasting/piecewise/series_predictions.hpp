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

// Every fitted series in parallel (one task per series; the error of the first failing series in
// id order), its timestamps from `timestamps` ("missing prediction timestamps for series {}"),
// then all predictions and all intervals assembled into one result.
ForecastResult piecewise_series_prediction_driver(const PiecewiseLinearSeasonalConfig& config,
                                                  const FittedPiecewiseLinearSeasonalState& state,
                                                  const PiecewiseTimestampsBySeries& timestamps);

// The origin every future output of a series counts its steps from: its anchor timestamp (the last
// row given to fit), else its last training timestamp.
ForecastTimestamp piecewise_anchor_timestamp(const FittedPiecewiseLinearSeasonalState& state, std::string_view series_id,
                                             const FittedPiecewiseLinearSeasonalSeries& fitted);

}  // namespace ferrolinde::core
