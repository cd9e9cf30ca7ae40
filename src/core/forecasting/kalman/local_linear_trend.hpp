#pragma once

// The two-dimensional Kalman filter, fixed-interval smoother and forecaster of the local linear
// trend model of one series, state (level, trend):
//   y_t = level_t + e_t,                          Var e = observation_variance (r)
//   level_t = level_{t−1} + trend_{t−1} + w_t,    Var w = level_process_variance (q_l)
//   trend_t = trend_{t−1} + u_t,                  Var u = trend_process_variance (q_t)
// F = [[1, 1], [0, 1]], H = [1, 0], Q = diag(q_l, q_t). Every matrix operation is written out on
// the four entries of a 2×2 covariance, held row-major (c00, c01, c10, c11).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/kalman/kalman_records.hpp"

namespace ferrolinde::core {

using Covariance2x2 = std::array<double, 4>;

struct LocalLinearTrendKalmanConfig {
    double level_process_variance = 0.0;
    double trend_process_variance = 0.0;
    double observation_variance = 0.0;

    // The three values in this order: "{} must be positive and finite" with the field name.
    static LocalLinearTrendKalmanConfig create(double level_process_variance, double trend_process_variance,
                                               double observation_variance);
};

LocalLinearTrendKalmanConfig local_linear_trend_kalman_new(double level_process_variance,
                                                           double trend_process_variance,
                                                           double observation_variance);

struct LocalLinearTrendKalmanEstimate {
    std::uint64_t step = 0;
    double observed = 0.0;
    double prior_level = 0.0;  // the one-step fitted value
    double prior_trend = 0.0;
    double prior_level_variance = 0.0;
    double prior_trend_variance = 0.0;
    Covariance2x2 prior_covariance{};
    double level = 0.0;
    double trend = 0.0;
    double level_variance = 0.0;
    double trend_variance = 0.0;
    Covariance2x2 covariance{};  // the repaired posterior
    double innovation = 0.0;     // observed − prior_level
    double innovation_variance = 0.0;
    double level_gain = 0.0;
    double trend_gain = 0.0;
    double log_likelihood = 0.0;
};

struct LocalLinearTrendKalmanState {
    std::uint64_t step = 0;
    double level = 0.0;
    double trend = 0.0;
    Covariance2x2 covariance{};
};

// The last filtered (not smoothed) state.
struct LocalLinearTrendKalmanFinalState {
    double level = 0.0;
    double trend = 0.0;
    Covariance2x2 covariance{};
};

struct LocalLinearTrendKalmanOutput {
    std::vector<LocalLinearTrendKalmanEstimate> estimates;     // steps 1..n−1
    std::vector<LocalLinearTrendKalmanState> smoothed_states;  // steps 0..n−1
    LocalLinearTrendKalmanFinalState final_state;
    KalmanDiagnostics diagnostics;
    double log_likelihood = 0.0;
};

// [[a, b], [c, d]] made a valid covariance, or refused naming it: "{} must be finite", "{} must be
// symmetric" (|b − c| beyond s·2^-45, s the largest magnitude), "{} is negative ({}); ..." for a
// diagonal entry below −s·2^-45 (smaller ones become 0), "{} must be positive semidefinite" for a
// determinant below −s²·2^-44 (smaller deficits clamp the averaged off-diagonal to ±√(a·d)).
Covariance2x2 repair_covariance_2x2(std::string_view name, const Covariance2x2& covariance);

// The configuration; "local linear kalman filter requires at least two observations"; the first
// value that is not finite; then the filter's and the smoother's numerical checks.
LocalLinearTrendKalmanOutput kalman_smooth(std::span<const double> values, const LocalLinearTrendKalmanConfig& config);

// level + k·trend for k = 1..horizon: "kalman forecast horizon must be positive", "kalman forecast
// state must be finite".
std::vector<double> kalman_point_forecast(std::uint64_t horizon, double level, double trend);

// Step k: mean trend·k + level, the observation variance k steps ahead from the final covariance.
// Checks in order: the configuration, the horizon, interval_z, "kalman final state must be
// finite", the repair of "kalman final covariance", then each step's state variance.
std::vector<KalmanForecastRow> kalman_forecast(const Covariance2x2& final_covariance,
                                               const LocalLinearTrendKalmanConfig& config, std::uint64_t horizon,
                                               double level, double trend, double interval_z);

}  // namespace ferrolinde::core
