/*
 * Builds the two Kalman filter reports from the core filter outputs and serializes them as compact
 * JSON. Each report function copies the diagnostics together with the caller's interval_z,
 * converts the estimates, the forecast rows and the smoothed states row by row, sets the final
 * state, moves in the point forecasts, and then hands the finished struct to write_report.
 */
#include "codec/kalman_report_json.hpp"

#include <utility>

#include "core/forecasting/texts.hpp"

namespace ferrolinde::py::codec {

namespace {

// Compact, with the forecast documents' exponent form ("1e16").
template <class Report>
std::string write_report(const Report& report) {
    // Each call writes into its own fresh string, so reports never share output.
    std::string out;
    json::Writer writer(out, json::Style::Compact, core::kForecastExponentSign);
    json::DefaultKind<Report>::write(writer, report);
    return out;
}

}  // namespace

// A plain field copy. interval_z is not part of the core diagnostics, so the caller supplies it
// and it is stored alongside them.
KalmanReportDiagnostics kalman_report_diagnostics(const core::KalmanDiagnostics& d, double interval_z) {
    KalmanReportDiagnostics out;
    out.aic = d.aic;
    out.bic = d.bic;
    out.fitted_count = d.fitted_count;
    out.interval_z = interval_z;
    out.log_likelihood = d.log_likelihood;
    out.mae = d.mae;
    out.max_abs_standardized_innovation = d.max_abs_standardized_innovation;
    out.mean_standardized_innovation = d.mean_standardized_innovation;
    out.mse = d.mse;
    out.observation_count = d.observation_count;
    out.rmse = d.rmse;
    return out;
}

// forecast is taken by value and moved into the report, so a caller that passes an rvalue avoids a
// copy.
std::string kalman_filter_report_json(const core::LocalLinearTrendKalmanOutput& output, std::vector<double> forecast,
                                      const std::vector<core::KalmanForecastRow>& distribution, double interval_z) {
    KalmanFilterReport report;
    report.diagnostics = kalman_report_diagnostics(output.diagnostics, interval_z);
    report.estimates = rows_of(output.estimates, &kalman_step_estimate_row);
    // The 2x2 covariance is turned into rows by matrix_rows, and level and trend are copied as
    // they are.
    report.final_state = KalmanFilterFinalState{matrix_rows(output.final_state.covariance), output.final_state.level,
                                                output.final_state.trend};
    report.forecast = std::move(forecast);
    report.forecast_distribution = rows_of(distribution, &kalman_forecast_step_row);
    report.smoothed_states = rows_of(output.smoothed_states, &kalman_smoothed_state_row);
    return write_report(report);
}

// Same steps as the trend report, except that the final state holds a level and a variance and no
// covariance matrix.
std::string local_level_filter_report_json(const core::LocalLevelKalmanOutput& output, std::vector<double> forecast,
                                           const std::vector<core::KalmanForecastRow>& distribution,
                                           double interval_z) {
    LocalLevelFilterReport report;
    report.diagnostics = kalman_report_diagnostics(output.diagnostics, interval_z);
    report.estimates = rows_of(output.estimates, &local_level_step_estimate_row);
    report.final_state = LocalLevelFilterFinalState{output.final_state.level, output.final_state.variance};
    report.forecast = std::move(forecast);
    report.forecast_distribution = rows_of(distribution, &kalman_forecast_step_row);
    report.smoothed_states = rows_of(output.smoothed_states, &local_level_smoothed_state_row);
    return write_report(report);
}

}  // namespace ferrolinde::py::codec
