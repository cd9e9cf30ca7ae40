/*
 * Builds the JSON row objects of the Kalman utilities from the filter records. Covariances become
 * pairs of rows, and the step estimates copy the filter fields while deriving fitted, residual and
 * standardized innovation from the prior level and the innovation.
 */
#include "codec/utility_rows_json.hpp"

#include <cmath>

namespace ferrolinde::py::codec {

namespace {

// The innovation divided by the square root of its variance: innovation 2 with variance 4 gives 1.
// A zero variance gives an infinite or NaN result, which the row writers put out as null.
double standardized(double innovation, double innovation_variance) {
    return innovation / std::sqrt(innovation_variance);
}

}  // namespace

Matrix2x2 matrix_rows(const core::Covariance2x2& covariance) {
    // Reads the four values in row order: indices 0 and 1 form the first row, and 2 and 3 the
    // second.
    return Matrix2x2{{covariance[0], covariance[1]}, {covariance[2], covariance[3]}};
}

KalmanStepEstimate kalman_step_estimate_row(const core::LocalLinearTrendKalmanEstimate& e) {
    KalmanStepEstimate row;
    row.covariance = matrix_rows(e.covariance);
    // Fitted is the prior level, and residual below is the innovation itself rather than being
    // recomputed from observed.
    row.fitted = e.prior_level;
    row.innovation = e.innovation;
    row.innovation_variance = e.innovation_variance;
    row.level = e.level;
    row.level_gain = e.level_gain;
    row.level_variance = e.level_variance;
    row.log_likelihood = e.log_likelihood;
    row.observed = e.observed;
    row.prior_covariance = matrix_rows(e.prior_covariance);
    row.prior_level = e.prior_level;
    row.prior_level_variance = e.prior_level_variance;
    row.prior_trend = e.prior_trend;
    row.prior_trend_variance = e.prior_trend_variance;
    row.residual = e.innovation;
    row.standardized_innovation = standardized(e.innovation, e.innovation_variance);
    row.step = e.step;
    row.trend = e.trend;
    row.trend_gain = e.trend_gain;
    row.trend_variance = e.trend_variance;
    return row;
}

KalmanSmoothedState kalman_smoothed_state_row(const core::LocalLinearTrendKalmanState& state) {
    // The aggregate order must match the field order of KalmanSmoothedState: covariance, level,
    // step, trend.
    return KalmanSmoothedState{matrix_rows(state.covariance), state.level, state.step, state.trend};
}

LocalLevelStepEstimate local_level_step_estimate_row(const core::LocalLevelKalmanEstimate& e) {
    LocalLevelStepEstimate row;
    row.fitted = e.prior_level;
    row.gain = e.gain;
    row.innovation = e.innovation;
    row.innovation_variance = e.innovation_variance;
    row.level = e.level;
    row.log_likelihood = e.log_likelihood;
    row.observed = e.observed;
    row.prior_level = e.prior_level;
    row.prior_variance = e.prior_variance;
    row.residual = e.innovation;
    row.standardized_innovation = standardized(e.innovation, e.innovation_variance);
    row.step = e.step;
    row.variance = e.variance;
    return row;
}

LocalLevelSmoothedState local_level_smoothed_state_row(const core::LocalLevelKalmanState& state) {
    return LocalLevelSmoothedState{state.level, state.step, state.variance};
}

KalmanForecastStep kalman_forecast_step_row(const core::KalmanForecastRow& row) {
    return KalmanForecastStep{row.lower, row.mean, row.step, row.upper, row.variance};
}

}  // namespace ferrolinde::py::codec
