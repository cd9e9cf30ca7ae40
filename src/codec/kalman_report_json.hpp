/*
 * Defines the shapes of the two Kalman filter reports and the Codec records that write them. The
 * .cpp fills a KalmanFilterReport or a LocalLevelFilterReport from the core filter output, then
 * writes it through the Codec records below, so each record's field list decides both the keys and
 * their order. Both reports share the diagnostics block and the forecast-row type. They differ in
 * their estimate, final-state and smoothed-state rows. To add a field, place it in ascending byte
 * order both in the struct and in its record's field list, or the written keys fall out of order.
 */
#pragma once

// The JSON results of the two Kalman filter utilities: one compact object with the diagnostics,
// the estimates, the final filtered state, the point forecasts, the forecast distribution and the
// smoothed states, every object's keys in ascending byte order (the declaration order below), the
// non-finite numbers written as null.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/forecasting/kalman/local_level.hpp"
#include "core/forecasting/kalman/local_linear_trend.hpp"
#include "codec/utility_rows_json.hpp"

namespace ferrolinde::py::codec {

// One flat block shared by both reports: the core diagnostics copied field by field, plus
// interval_z, which comes from the caller rather than the filter.
struct KalmanReportDiagnostics {
    double aic = 0.0;
    double bic = 0.0;
    // fitted_count and observation_count are the block's only integers. The rest are doubles,
    // which are written as null when they are not finite.
    std::uint64_t fitted_count = 0;
    double interval_z = 0.0;
    double log_likelihood = 0.0;
    double mae = 0.0;
    double max_abs_standardized_innovation = 0.0;
    double mean_standardized_innovation = 0.0;
    double mse = 0.0;
    std::uint64_t observation_count = 0;
    double rmse = 0.0;
};

// The local linear trend filter's final filtered state: the 2x2 state covariance as rows, the
// level and the trend.
struct KalmanFilterFinalState {
    Matrix2x2 covariance;
    double level = 0.0;
    double trend = 0.0;
};

// The local level state is one-dimensional, so a single variance takes the place of the covariance
// matrix.
struct LocalLevelFilterFinalState {
    double level = 0.0;
    double variance = 0.0;
};

// The local linear trend report. Its rows are produced from the core output by the row functions
// of utility_rows_json.hpp.
struct KalmanFilterReport {
    KalmanReportDiagnostics diagnostics;
    std::vector<KalmanStepEstimate> estimates;
    KalmanFilterFinalState final_state;
    std::vector<double> forecast;
    std::vector<KalmanForecastStep> forecast_distribution;
    std::vector<KalmanSmoothedState> smoothed_states;
};

// Same keys as KalmanFilterReport, holding the local level row and state types instead.
struct LocalLevelFilterReport {
    KalmanReportDiagnostics diagnostics;
    std::vector<LocalLevelStepEstimate> estimates;
    LocalLevelFilterFinalState final_state;
    std::vector<double> forecast;
    std::vector<KalmanForecastStep> forecast_distribution;
    std::vector<LocalLevelSmoothedState> smoothed_states;
};

// Copies the core diagnostics into the report block and adds interval_z.
KalmanReportDiagnostics kalman_report_diagnostics(const core::KalmanDiagnostics& diagnostics, double interval_z);

// The filter output with the point forecasts and the forecast rows (both empty for horizon 0).
std::string kalman_filter_report_json(const core::LocalLinearTrendKalmanOutput& output,
                                      std::vector<double> forecast,
                                      const std::vector<core::KalmanForecastRow>& distribution, double interval_z);
// Same contract as the trend version, for the local level filter.
std::string local_level_filter_report_json(const core::LocalLevelKalmanOutput& output, std::vector<double> forecast,
                                           const std::vector<core::KalmanForecastRow>& distribution,
                                           double interval_z);

}  // namespace ferrolinde::py::codec

namespace ferrolinde::json {

// Keys match the member names one for one, and the record lists them in ascending order: aic, bic,
// fitted_count and so on down to rmse.
template <>
struct Codec<py::codec::KalmanReportDiagnostics> {
    using R = py::codec::KalmanReportDiagnostics;
    static constexpr auto record = json::record<R>(
        "KalmanReportDiagnostics", field("aic", &R::aic), field("bic", &R::bic),
        field("fitted_count", &R::fitted_count), field("interval_z", &R::interval_z),
        field("log_likelihood", &R::log_likelihood), field("mae", &R::mae),
        field("max_abs_standardized_innovation", &R::max_abs_standardized_innovation),
        field("mean_standardized_innovation", &R::mean_standardized_innovation), field("mse", &R::mse),
        field("observation_count", &R::observation_count), field("rmse", &R::rmse));
};

template <>
struct Codec<py::codec::KalmanFilterFinalState> {
    using R = py::codec::KalmanFilterFinalState;
    // covariance sorts before level and trend, so it leads the written object.
    static constexpr auto record = json::record<R>("KalmanFilterFinalState", field("covariance", &R::covariance),
                                                   field("level", &R::level), field("trend", &R::trend));
};

template <>
struct Codec<py::codec::LocalLevelFilterFinalState> {
    using R = py::codec::LocalLevelFilterFinalState;
    // level, then variance, again in byte order.
    static constexpr auto record = json::record<R>("LocalLevelFilterFinalState", field("level", &R::level),
                                                   field("variance", &R::variance));
};

// Each member is written by its own specialization, either above or in utility_rows_json.hpp, so
// this record only fixes the keys and their order.
template <>
struct Codec<py::codec::KalmanFilterReport> {
    using R = py::codec::KalmanFilterReport;
    static constexpr auto record = json::record<R>(
        "KalmanFilterReport", field("diagnostics", &R::diagnostics), field("estimates", &R::estimates),
        field("final_state", &R::final_state), field("forecast", &R::forecast),
        field("forecast_distribution", &R::forecast_distribution), field("smoothed_states", &R::smoothed_states));
};

// Same keys in the same order as KalmanFilterReport, so both reports share one outer layout.
template <>
struct Codec<py::codec::LocalLevelFilterReport> {
    using R = py::codec::LocalLevelFilterReport;
    static constexpr auto record = json::record<R>(
        "LocalLevelFilterReport", field("diagnostics", &R::diagnostics), field("estimates", &R::estimates),
        field("final_state", &R::final_state), field("forecast", &R::forecast),
        field("forecast_distribution", &R::forecast_distribution), field("smoothed_states", &R::smoothed_states));
};

}  // namespace ferrolinde::json
