#pragma once

// What the two Kalman models (local level, local linear trend) share: the diagnostics of a run,
// one step of a forecast distribution, and the numerical rules their variances pass.

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ferrolinde::core {

inline constexpr double kLnTwoPi = 1.8378770664093453;

struct KalmanDiagnostics {
    std::uint64_t observation_count = 0;  // n
    std::uint64_t fitted_count = 0;       // m, the estimates: n − 1
    double log_likelihood = 0.0;
    double aic = 0.0;
    double bic = 0.0;
    double mse = 0.0;
    double rmse = 0.0;
    double mae = 0.0;
    double mean_standardized_innovation = 0.0;
    double max_abs_standardized_innovation = 0.0;
};

// One future step: the mean, the variance of the future observation and mean ∓ z·√variance.
struct KalmanForecastRow {
    std::uint64_t step = 0;
    double mean = 0.0;
    double variance = 0.0;
    double lower = 0.0;
    double upper = 0.0;
};

// The row of one step: mean ∓ interval_z·√variance.
inline KalmanForecastRow kalman_forecast_row(std::uint64_t step, double mean, double variance, double interval_z) {
    const double half_width = interval_z * std::sqrt(variance);
    return KalmanForecastRow{step, mean, variance, mean - half_width, mean + half_width};
}

// A distribution about to be handed out: a variance that grew beyond the float range over the
// horizon (very large process variances) or bounds that did (a very large interval_z) would be
// reported as nulls. "kalman forecast variance must be finite at step {}", then "kalman forecast
// interval bounds must be finite at step {}", at the first such step.
void check_finite_kalman_forecast(std::span<const KalmanForecastRow> rows);

// A value passes when it is finite and above zero (both zeros fail, positive subnormals pass);
// otherwise "{} must be positive and finite" with `name`.
bool positive_and_finite(double value) noexcept;
void check_positive_and_finite(double value, std::string_view name);

// A computed variance v with the scale s of the quantities it came from: "{} must be finite" when
// v is not; "{} is negative ({}); covariance inputs are invalid or numerically unstable" below
// −max(s, smallest normal)·2^-45; otherwise max(v, +0).
double non_negative_variance(std::string_view name, double variance, double scale);

// The diagnostics of m = n − 1 one-step innovations (in step order) with k model parameters;
// the per-innovation statistics are NaN when m is 0.
KalmanDiagnostics kalman_diagnostics(std::uint64_t observation_count, std::span<const double> innovations,
                                     std::span<const double> innovation_variances, double log_likelihood,
                                     unsigned parameter_count);

// kalman_diagnostics over the `innovation` and `innovation_variance` of a run's estimates.
template <class Estimate>
KalmanDiagnostics estimate_diagnostics(std::uint64_t observation_count, const std::vector<Estimate>& estimates,
                                       double log_likelihood, unsigned parameter_count) {
    std::vector<double> innovations;
    std::vector<double> innovation_variances;
    innovations.reserve(estimates.size());
    innovation_variances.reserve(estimates.size());
    for (const Estimate& estimate : estimates) {
        innovations.push_back(estimate.innovation);
        innovation_variances.push_back(estimate.innovation_variance);
    }
    return kalman_diagnostics(observation_count, innovations, innovation_variances, log_likelihood, parameter_count);
}

// "kalman forecast interval_z must be finite and non-negative" unless z is finite and not below
// zero (−0 passes).
void check_interval_z(double interval_z);

}  // namespace ferrolinde::core
