/*
 * Implements the checks and diagnostics the Kalman models share. It holds finiteness and sign
 * checks that throw invalid-input errors, a tolerance that turns rounding-level negative variances
 * into zero, and the fit statistics computed from a run's one-step innovations.
 */
#include "core/forecasting/kalman/kalman_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/texts.hpp"

namespace ferrolinde::core {

bool positive_and_finite(double value) noexcept { return std::isfinite(value) && value > 0.0; }

void check_finite_kalman_forecast(std::span<const KalmanForecastRow> rows) {
    for (const KalmanForecastRow& row : rows) {
        // Within a row the variance is checked before the bounds, and rows are checked in order,
        // so the first bad step decides the message.
        if (!std::isfinite(row.variance)) {
            throw_invalid_input(fmt::format("kalman forecast variance must be finite at step {}", row.step));
        }
        if (!std::isfinite(row.lower) || !std::isfinite(row.upper)) {
            throw_invalid_input(fmt::format("kalman forecast interval bounds must be finite at step {}", row.step));
        }
    }
}

void check_positive_and_finite(double value, std::string_view name) {
    if (!positive_and_finite(value)) throw_invalid_input(fmt::format("{} must be positive and finite", name));
}

double non_negative_variance(std::string_view name, double variance, double scale) {
    if (!std::isfinite(variance)) throw_invalid_input(fmt::format("{} must be finite", name));
    // Rounding in the variance algebra leaves results a few ulps of the inputs' scale below zero;
    // 2^-45 of that scale separates such noise from a genuinely negative variance.
    const double tolerance = std::max(scale, std::numeric_limits<double>::min()) * 0x1p-45;
    if (variance < -tolerance) {
        throw_invalid_input(fmt::format("{} is negative ({}); covariance inputs are invalid or numerically unstable",
                                        name, message_float_text(variance)));
    }
    // −0, NaN-free small negatives within tolerance and +0 all come back as +0.
    return variance > 0.0 ? variance : 0.0;
}

KalmanDiagnostics kalman_diagnostics(std::uint64_t observation_count, std::span<const double> innovations,
                                     std::span<const double> innovation_variances, double log_likelihood,
                                     unsigned parameter_count) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double k = static_cast<double>(parameter_count);
    KalmanDiagnostics out;
    out.observation_count = observation_count;
    out.fitted_count = innovations.size();
    out.log_likelihood = log_likelihood;
    // AIC is set even when there are no innovations, since it needs only k and the log-likelihood.
    out.aic = 2.0 * k - 2.0 * log_likelihood;
    if (innovations.empty()) {
        out.bic = out.mse = out.rmse = out.mae = nan;
        out.mean_standardized_innovation = out.max_abs_standardized_innovation = nan;
        return out;
    }
    const double m = static_cast<double>(innovations.size());
    double squared = 0.0;
    double absolute = 0.0;
    double standardized = 0.0;
    double largest = 0.0;
    for (std::size_t index = 0; index < innovations.size(); ++index) {
        const double v = innovations[index];
        // A zero innovation variance gives an infinite z, or a NaN one when the innovation is also
        // zero.
        const double z = v / std::sqrt(innovation_variances[index]);
        squared += v * v;
        absolute += std::fabs(v);
        standardized += z;
        // A NaN z compares false and is passed over.
        if (std::fabs(z) > largest) largest = std::fabs(z);
    }
    out.mse = squared / m;
    out.rmse = std::sqrt(out.mse);
    out.mae = absolute / m;
    out.mean_standardized_innovation = standardized / m;
    out.max_abs_standardized_innovation = largest;
    // BIC uses the number of innovations m, not the observation count n.
    out.bic = k * std::log(m) - 2.0 * log_likelihood;
    return out;
}

void check_interval_z(double interval_z) {
    if (!std::isfinite(interval_z) || interval_z < 0.0) {
        throw_invalid_input("kalman forecast interval_z must be finite and non-negative");
    }
}

}  // namespace ferrolinde::core
