#pragma once

// What a piecewise-linear seasonal fit leaves behind: one record per series (the design's
// changepoints and coefficients, the coefficient covariance, the residuals and the scales the
// uncertainty outputs start from, the regressor standardisation) and the state around them (the
// training frames and the forecast origin of every series). Prediction, decomposition and the
// artifact read these records; nothing in them changes after the fit.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/piecewise/design.hpp"

namespace ferrolinde::core {

// One fitted series. Elapsed days count whole seconds since `start_timestamp`, divided by 86400.
struct FittedPiecewiseLinearSeasonalSeries {
    ForecastTimestamp start_timestamp;
    ForecastTimestamp last_timestamp;
    double last_elapsed_days = 0.0;
    std::vector<double> changepoints;  // elapsed days, ascending
    std::vector<double> coefficients;  // one per design column
    std::vector<std::vector<double>> coefficient_covariance;  // feature_count rows, or empty
    std::uint64_t feature_count = 0;
    std::vector<double> residuals;  // target − fitted value per training row, on the target's scale
    double transformed_residual_scale = 0.0;  // on the fitting scale; 0 without uncertainty outputs
    double trend_delta_scale = 0.0;           // median absolute changepoint coefficient
    PiecewiseRegressorStatsMap regressor_stats;

    friend bool operator==(const FittedPiecewiseLinearSeasonalSeries&, const FittedPiecewiseLinearSeasonalSeries&) = default;
};

using PiecewiseFittedSeriesMap = PiecewiseNameMap<FittedPiecewiseLinearSeasonalSeries>;

struct FittedPiecewiseLinearSeasonalState {
    ForecastFrame frame;                        // the rows the fit used (observed targets only)
    PiecewiseFittedSeriesMap series;            // by series id, ascending
    std::optional<ForecastFrame> history_frame; // the frame exactly as given to fit
    PiecewiseNameMap<ForecastTimestamp> anchor_timestamp_by_series;  // last row of each series given to fit

    friend bool operator==(const FittedPiecewiseLinearSeasonalState&, const FittedPiecewiseLinearSeasonalState&) = default;
};

}  // namespace ferrolinde::core
