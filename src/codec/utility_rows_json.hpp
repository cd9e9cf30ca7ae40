#pragma once

// The row objects of the filter, variogram and kriging utilities: one record per row kind, each
// written as a JSON object whose keys are the record's fields in ascending byte order (the
// declaration order below), non-finite numbers as null, a 2×2 matrix as [[m00, m01], [m10, m11]].
// The Kalman rows are built from the records of the Kalman routines (the fitted value, residual
// and standardized innovation derived from the estimate); the variogram and leave-one-out rows are
// filled by the kriging utilities.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/forecasting/kalman/local_level.hpp"
#include "core/forecasting/kalman/local_linear_trend.hpp"
#include "json/json.hpp"

namespace ferrolinde::py::codec {

// Row by row: [[m00, m01], [m10, m11]].
using Matrix2x2 = std::pair<std::pair<double, double>, std::pair<double, double>>;

Matrix2x2 matrix_rows(const core::Covariance2x2& covariance);

// An estimate of the local linear trend filter (20 keys).
struct KalmanStepEstimate {
    Matrix2x2 covariance;
    double fitted = 0.0;  // prior_level
    double innovation = 0.0;
    double innovation_variance = 0.0;
    double level = 0.0;
    double level_gain = 0.0;
    double level_variance = 0.0;
    double log_likelihood = 0.0;
    double observed = 0.0;
    Matrix2x2 prior_covariance;
    double prior_level = 0.0;
    double prior_level_variance = 0.0;
    double prior_trend = 0.0;
    double prior_trend_variance = 0.0;
    double residual = 0.0;  // observed − fitted, the innovation
    double standardized_innovation = 0.0;
    std::uint64_t step = 0;
    double trend = 0.0;
    double trend_gain = 0.0;
    double trend_variance = 0.0;
};

struct KalmanSmoothedState {
    Matrix2x2 covariance;
    double level = 0.0;
    std::uint64_t step = 0;
    double trend = 0.0;
};

// An estimate of the local level filter (13 keys).
struct LocalLevelStepEstimate {
    double fitted = 0.0;
    double gain = 0.0;
    double innovation = 0.0;
    double innovation_variance = 0.0;
    double level = 0.0;
    double log_likelihood = 0.0;
    double observed = 0.0;
    double prior_level = 0.0;
    double prior_variance = 0.0;
    double residual = 0.0;
    double standardized_innovation = 0.0;
    std::uint64_t step = 0;
    double variance = 0.0;
};

struct LocalLevelSmoothedState {
    double level = 0.0;
    std::uint64_t step = 0;
    double variance = 0.0;
};

// One step of the forecast distribution of either filter.
struct KalmanForecastStep {
    double lower = 0.0;
    double mean = 0.0;
    std::uint64_t step = 0;
    double upper = 0.0;
    double variance = 0.0;
};

// One bin of the empirical variogram of the kriging utilities.
struct KrigingVariogramBin {
    double lag_center = 0.0;
    double lag_max = 0.0;
    double lag_min = 0.0;
    double mean_distance = 0.0;
    std::uint64_t pair_count = 0;
    double semivariance = 0.0;
};

// One held-out observation of the ordinary-kriging leave-one-out diagnostics.
struct KrigingLeaveOneOutDiagnostic {
    double mean = 0.0;
    std::vector<std::uint64_t> neighbor_indices;
    double variance = 0.0;
    std::vector<double> weights;
    double x = 0.0;
    double y = 0.0;
};

KalmanStepEstimate kalman_step_estimate_row(const core::LocalLinearTrendKalmanEstimate& estimate);
KalmanSmoothedState kalman_smoothed_state_row(const core::LocalLinearTrendKalmanState& state);
LocalLevelStepEstimate local_level_step_estimate_row(const core::LocalLevelKalmanEstimate& estimate);
LocalLevelSmoothedState local_level_smoothed_state_row(const core::LocalLevelKalmanState& state);
KalmanForecastStep kalman_forecast_step_row(const core::KalmanForecastRow& row);

// Each record in order, converted.
template <class Row, class Record>
std::vector<Row> rows_of(const std::vector<Record>& records, Row (*convert)(const Record&)) {
    std::vector<Row> rows;
    rows.reserve(records.size());
    for (const Record& record : records) rows.push_back(convert(record));
    return rows;
}

}  // namespace ferrolinde::py::codec

namespace ferrolinde::json {

template <>
struct Codec<py::codec::KalmanStepEstimate> {
    using R = py::codec::KalmanStepEstimate;
    static constexpr auto record = json::record<R>(
        "KalmanStepEstimate", field("covariance", &R::covariance), field("fitted", &R::fitted),
        field("innovation", &R::innovation), field("innovation_variance", &R::innovation_variance),
        field("level", &R::level), field("level_gain", &R::level_gain), field("level_variance", &R::level_variance),
        field("log_likelihood", &R::log_likelihood), field("observed", &R::observed),
        field("prior_covariance", &R::prior_covariance), field("prior_level", &R::prior_level),
        field("prior_level_variance", &R::prior_level_variance), field("prior_trend", &R::prior_trend),
        field("prior_trend_variance", &R::prior_trend_variance), field("residual", &R::residual),
        field("standardized_innovation", &R::standardized_innovation), field("step", &R::step),
        field("trend", &R::trend), field("trend_gain", &R::trend_gain), field("trend_variance", &R::trend_variance));
};

template <>
struct Codec<py::codec::KalmanSmoothedState> {
    using R = py::codec::KalmanSmoothedState;
    static constexpr auto record =
        json::record<R>("KalmanSmoothedState", field("covariance", &R::covariance), field("level", &R::level),
                        field("step", &R::step), field("trend", &R::trend));
};

template <>
struct Codec<py::codec::LocalLevelStepEstimate> {
    using R = py::codec::LocalLevelStepEstimate;
    static constexpr auto record = json::record<R>(
        "LocalLevelStepEstimate", field("fitted", &R::fitted), field("gain", &R::gain),
        field("innovation", &R::innovation), field("innovation_variance", &R::innovation_variance),
        field("level", &R::level), field("log_likelihood", &R::log_likelihood), field("observed", &R::observed),
        field("prior_level", &R::prior_level), field("prior_variance", &R::prior_variance),
        field("residual", &R::residual), field("standardized_innovation", &R::standardized_innovation),
        field("step", &R::step), field("variance", &R::variance));
};

template <>
struct Codec<py::codec::LocalLevelSmoothedState> {
    using R = py::codec::LocalLevelSmoothedState;
    static constexpr auto record = json::record<R>("LocalLevelSmoothedState", field("level", &R::level),
                                                   field("step", &R::step), field("variance", &R::variance));
};

template <>
struct Codec<py::codec::KalmanForecastStep> {
    using R = py::codec::KalmanForecastStep;
    static constexpr auto record =
        json::record<R>("KalmanForecastStep", field("lower", &R::lower), field("mean", &R::mean),
                        field("step", &R::step), field("upper", &R::upper), field("variance", &R::variance));
};

template <>
struct Codec<py::codec::KrigingVariogramBin> {
    using R = py::codec::KrigingVariogramBin;
    static constexpr auto record = json::record<R>(
        "KrigingVariogramBin", field("lag_center", &R::lag_center), field("lag_max", &R::lag_max),
        field("lag_min", &R::lag_min), field("mean_distance", &R::mean_distance), field("pair_count", &R::pair_count),
        field("semivariance", &R::semivariance));
};

template <>
struct Codec<py::codec::KrigingLeaveOneOutDiagnostic> {
    using R = py::codec::KrigingLeaveOneOutDiagnostic;
    static constexpr auto record = json::record<R>(
        "KrigingLeaveOneOutDiagnostic", field("mean", &R::mean), field("neighbor_indices", &R::neighbor_indices),
        field("variance", &R::variance), field("weights", &R::weights), field("x", &R::x), field("y", &R::y));
};

}  // namespace ferrolinde::json
