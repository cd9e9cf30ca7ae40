#pragma once

// The scalar Kalman filter, fixed-interval (Rauch–Tung–Striebel) smoother and forecaster of the
// local level model of one series:
//   y_t = level_t + e_t,          Var e = observation_variance (r)
//   level_t = level_{t−1} + w_t,  Var w = level_process_variance (q)
// The first observation is taken as the level with variance r (no update, no likelihood term);
// observations 1..n−1 are filtered. Pure routines: one forward and one backward pass.

#include <cstdint>
#include <span>
#include <vector>

#include "core/forecasting/kalman/kalman_records.hpp"

namespace ferrolinde::core {

struct LocalLevelKalmanConfig {
    double level_process_variance = 0.0;
    double observation_variance = 0.0;
};

// One filtered observation t ≥ 1.
struct LocalLevelKalmanEstimate {
    std::uint64_t step = 0;
    double observed = 0.0;
    double prior_level = 0.0;     // the previous filtered level: the one-step fitted value
    double prior_variance = 0.0;
    double level = 0.0;
    double variance = 0.0;
    double innovation = 0.0;      // observed − prior_level
    double innovation_variance = 0.0;
    double gain = 0.0;
    double log_likelihood = 0.0;  // this step's term
};

struct LocalLevelKalmanState {
    std::uint64_t step = 0;
    double level = 0.0;
    double variance = 0.0;
};

// The last filtered (not smoothed) state.
struct LocalLevelKalmanFinalState {
    double level = 0.0;
    double variance = 0.0;
};

struct LocalLevelKalmanOutput {
    std::vector<LocalLevelKalmanEstimate> estimates;     // steps 1..n−1
    std::vector<LocalLevelKalmanState> smoothed_states;  // steps 0..n−1
    LocalLevelKalmanFinalState final_state;
    KalmanDiagnostics diagnostics;
    double log_likelihood = 0.0;
};

// level_process_variance, then observation_variance: "{} must be positive and finite".
LocalLevelKalmanConfig local_level_kalman_config_new(double level_process_variance, double observation_variance);

// The variances; "local level kalman filter requires at least one observation"; the first value
// that is not finite ("kalman observation at index {} must be finite"); then the filter's and the
// smoother's numerical checks.
LocalLevelKalmanOutput local_level_kalman_smooth(std::span<const double> values, double level_process_variance,
                                                 double observation_variance);

// `horizon` copies of the final level: "local level kalman forecast horizon must be positive",
// "local level kalman final level must be finite".
std::vector<double> local_level_kalman_point_forecast(std::uint64_t horizon, double final_level);

// Step k: mean L, variance (k·q + P) + r, mean ∓ z·√variance. Checks in order: the variances,
// "kalman forecast horizon must be positive", interval_z, "local level kalman final state must be
// finite with non-negative variance".
std::vector<KalmanForecastRow> local_level_kalman_forecast(std::uint64_t horizon, double final_level,
                                                           double final_variance, double level_process_variance,
                                                           double observation_variance, double interval_z);

}  // namespace ferrolinde::core
