/*
 * Runs the local linear trend Kalman filter forward over a series, then walks back over the same
 * list of states to turn the filtered states into smoothed ones, and forms point and interval
 * forecasts from a final state. The forward pass records each step's prior means and prior
 * covariance in estimates[t−1]. The backward pass needs those records to smooth state t−1 from
 * state t. repair_covariance_2x2 is applied to each posterior, each smoothed covariance and the
 * forecast's starting covariance, so small asymmetry or negative rounding is not carried onward.
 * Every entry point re-validates the variances through create.
 */
#include "core/forecasting/kalman/local_linear_trend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/texts.hpp"

namespace ferrolinde::core {

namespace {

// Relative tolerances of the covariance checks: rounding leaves entries and determinants a few
// ulps of their scale off; 2^-45 (2^-44 for the squared scale of a determinant) keeps that noise
// apart from inputs that are genuinely asymmetric, negative or indefinite.
constexpr double kEntryTolerance = 0x1p-45;
constexpr double kDeterminantTolerance = 0x1p-44;

// Largest absolute entry, the scale that both tolerances are multiplied by.
double largest_magnitude(const Covariance2x2& m) {
    return std::max({std::fabs(m[0]), std::fabs(m[1]), std::fabs(m[2]), std::fabs(m[3])});
}

// Stops at the first non-finite value, so only that index is named in the message.
void check_observations(std::span<const double> values) {
    for (std::size_t index = 0; index < values.size(); ++index) {
        if (!std::isfinite(values[index])) {
            throw_invalid_input(fmt::format("{} at index {} must be finite", "kalman observation", index));
        }
    }
}

}  // namespace

// Checks the three variances in a fixed order, so the first bad field is the one reported.
LocalLinearTrendKalmanConfig LocalLinearTrendKalmanConfig::create(double level_process_variance,
                                                                  double trend_process_variance,
                                                                  double observation_variance) {
    check_positive_and_finite(level_process_variance, "level_process_variance");
    check_positive_and_finite(trend_process_variance, "trend_process_variance");
    check_positive_and_finite(observation_variance, "observation_variance");
    return LocalLinearTrendKalmanConfig{level_process_variance, trend_process_variance, observation_variance};
}

LocalLinearTrendKalmanConfig local_linear_trend_kalman_new(double level_process_variance,
                                                           double trend_process_variance,
                                                           double observation_variance) {
    return LocalLinearTrendKalmanConfig::create(level_process_variance, trend_process_variance, observation_variance);
}

Covariance2x2 repair_covariance_2x2(std::string_view name, const Covariance2x2& covariance) {
    const auto [a, b, c, d] = covariance;
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d)) {
        throw_invalid_input(fmt::format("{} must be finite", name));
    }
    // The floor keeps the scale, and so the tolerance, above zero when every entry is zero.
    const double scale = std::max(largest_magnitude(covariance), std::numeric_limits<double>::min());
    const double tolerance = scale * kEntryTolerance;
    if (std::fabs(b - c) > tolerance) throw_invalid_input(fmt::format("{} must be symmetric", name));
    auto diagonal = [&](double value) {
        if (value < -tolerance) {
            throw_invalid_input(fmt::format("{} is negative ({}); covariance inputs are invalid or numerically unstable",
                                            name, message_float_text(value)));
        }
        return value > 0.0 ? value : 0.0;
    };
    const double a_repaired = diagonal(a);
    const double d_repaired = diagonal(d);
    // Both off-diagonals are averaged because symmetry was only checked to within the tolerance.
    double off = (b + c) * 0.5;
    const double determinant = a_repaired * d_repaired - off * off;
    if (determinant < -(scale * scale) * kDeterminantTolerance) {
        throw_invalid_input(fmt::format("{} must be positive semidefinite", name));
    }
    // A small deficit left after rounding is removed by clamping. Example: a = d = 1 and off = 1 +
    // 1e-15 give a determinant just below 0 but within the tolerance, so off becomes 1 and the
    // determinant becomes 0.
    if (determinant < 0.0) {
        const double bound = std::sqrt(a_repaired * d_repaired);
        off = std::clamp(off, -bound, bound);
    }
    return Covariance2x2{a_repaired, off, off, d_repaired};
}

LocalLinearTrendKalmanOutput kalman_smooth(std::span<const double> values, const LocalLinearTrendKalmanConfig& config) {
    const LocalLinearTrendKalmanConfig checked = LocalLinearTrendKalmanConfig::create(
        config.level_process_variance, config.trend_process_variance, config.observation_variance);
    const double q_level = checked.level_process_variance;
    const double q_trend = checked.trend_process_variance;
    const double r = checked.observation_variance;
    if (values.size() < 2) throw_invalid_input("local linear kalman filter requires at least two observations");
    check_observations(values);

    const std::size_t n = values.size();
    LocalLinearTrendKalmanOutput out;
    out.estimates.reserve(n - 1);
    // The filtered states become the smoothed ones in place, from the end towards the start.
    std::vector<LocalLinearTrendKalmanState>& states = out.smoothed_states;
    states.reserve(n);
    // The first observation seeds the level, with trend 0 and covariance diag(r, r). It gets no
    // update and adds no likelihood term.
    states.push_back(LocalLinearTrendKalmanState{0, values[0], 0.0, Covariance2x2{r, 0.0, 0.0, r}});
    double total = 0.0;
    for (std::size_t t = 1; t < n; ++t) {
        const LocalLinearTrendKalmanState previous = states.back();
        const auto [P00, P01, P10, P11] = previous.covariance;
        LocalLinearTrendKalmanEstimate e;
        e.step = t;
        e.observed = values[t];
        e.prior_level = previous.level + previous.trend;
        e.prior_trend = previous.trend;
        // F·P·Fᵀ + Q written out. Example: P = diag(1, 1) and q_l = q_t = 0.5 give p00 = 2.5, p01
        // = p10 = 1, p11 = 1.5.
        const double p00 = P00 + P01 + P10 + P11 + q_level;
        const double p01 = P01 + P11;
        const double p10 = P10 + P11;
        const double p11 = P11 + q_trend;
        e.prior_covariance = Covariance2x2{p00, p01, p10, p11};
        e.prior_level_variance = p00;
        e.prior_trend_variance = p11;
        // H·P⁻·Hᵀ + r. Continuing the example with r = 1: f = 3.5, so the level gain is 2.5/3.5 ≈
        // 0.714 and the trend gain is 1/3.5 ≈ 0.286.
        const double f = p00 + r;
        if (!positive_and_finite(f)) throw_invalid_input("kalman innovation variance is not positive");
        const double v = values[t] - e.prior_level;
        const double k0 = p00 / f;
        const double k1 = p10 / f;
        e.innovation = v;
        e.innovation_variance = f;
        e.level_gain = k0;
        e.trend_gain = k1;
        // Gaussian log density of the innovation. These terms add up to the series log-likelihood.
        e.log_likelihood = -0.5 * (v * v / f + std::log(f) + kLnTwoPi);
        // Joseph form (I − K·H)·P⁻·(I − K·H)ᵀ + r·K·Kᵀ, written out.
        const double c00 = (1.0 - k0) * (1.0 - k0) * p00 + r * k0 * k0;
        const double c01 = (1.0 - k0) * (p01 - k1 * p00) + r * k0 * k1;
        const double c10 = (1.0 - k0) * (p10 - k1 * p00) + r * k0 * k1;
        const double c11 = p11 - k1 * p01 - k1 * (p10 - k1 * p00) + r * k1 * k1;
        e.covariance = repair_covariance_2x2("kalman posterior covariance", Covariance2x2{c00, c01, c10, c11});
        // Both components move with the same innovation v, each scaled by its own gain.
        e.level = e.prior_level + k0 * v;
        e.trend = previous.trend + k1 * v;
        e.level_variance = e.covariance[0];
        e.trend_variance = e.covariance[3];
        total += e.log_likelihood;
        // The state list holds filtered values until the backward pass overwrites them.
        states.push_back(LocalLinearTrendKalmanState{t, e.level, e.trend, e.covariance});
        out.estimates.push_back(e);
    }
    // Taken before smoothing, so forecasts start from the filtered end state. The smoother leaves
    // the last state unchanged anyway.
    out.final_state = LocalLinearTrendKalmanFinalState{states.back().level, states.back().trend,
                                                       states.back().covariance};

    // The last state is already smoothed. Each step smooths states[t−1] from states[t], which the
    // previous step finished. The t ≥ 1 test ends the unsigned loop at t = 0.
    for (std::size_t t = n - 1; t >= 1; --t) {
        const LocalLinearTrendKalmanEstimate& e = out.estimates[t - 1];
        // A copy, because states[t−1] is overwritten below while its filtered level and trend are
        // still read.
        const LocalLinearTrendKalmanState filtered = states[t - 1];
        const LocalLinearTrendKalmanState& smoothed = states[t];
        const auto [M00, M01, M10, M11] = e.prior_covariance;
        const double scale = largest_magnitude(e.prior_covariance);
        const double determinant = M00 * M11 - M01 * M10;
        const bool finite = std::isfinite(M00) && std::isfinite(M01) && std::isfinite(M10) && std::isfinite(M11);
        // The prior covariance must be invertible. A determinant at or below s²·2^-45 in magnitude
        // counts as singular.
        if (!finite || scale == 0.0 || !std::isfinite(determinant) ||
            std::fabs(determinant) <= scale * scale * kEntryTolerance) {
            throw_invalid_input("kalman smoother prior covariance is singular or numerically ill-conditioned");
        }
        // The inverse is the adjugate divided by the determinant.
        const double i00 = M11 / determinant;
        const double i01 = -M01 / determinant;
        const double i10 = -M10 / determinant;
        const double i11 = M00 / determinant;
        const auto [P00, P01, P10, P11] = filtered.covariance;
        // P·Fᵀ
        const double a00 = P00 + P01;
        const double a01 = P01;
        const double a10 = P10 + P11;
        const double a11 = P11;
        // J = P·Fᵀ·(P⁻)⁻¹
        const double j00 = a00 * i00 + a01 * i10;
        const double j01 = a00 * i01 + a01 * i11;
        const double j10 = a10 * i00 + a11 * i10;
        const double j11 = a10 * i01 + a11 * i11;
        // D = Ŝ − P⁻, then P + J·D·Jᵀ.
        const double d00 = smoothed.covariance[0] - M00;
        const double d01 = smoothed.covariance[1] - M01;
        const double d10 = smoothed.covariance[2] - M10;
        const double d11 = smoothed.covariance[3] - M11;
        const double b00 = j00 * d00 + j01 * d10;
        const double b01 = j00 * d01 + j01 * d11;
        const double b10 = j10 * d00 + j11 * d10;
        const double b11 = j10 * d01 + j11 * d11;
        // b = J·D, and b·Jᵀ is added to the filtered covariance.
        const Covariance2x2 covariance{P00 + (b00 * j00 + b01 * j01), P01 + (b00 * j10 + b01 * j11),
                                       P10 + (b10 * j00 + b11 * j01), P11 + (b10 * j10 + b11 * j11)};
        // The smoothed state at t is compared with the prior mean that estimate t−1 recorded,
        // which is F times the filtered state t−1.
        const double delta_level = smoothed.level - e.prior_level;
        const double delta_trend = smoothed.trend - e.prior_trend;
        states[t - 1].covariance = repair_covariance_2x2("kalman smoothed covariance", covariance);
        // Filtered state plus J times the difference, one row of J per component.
        states[t - 1].level = filtered.level + j00 * delta_level + j01 * delta_trend;
        states[t - 1].trend = filtered.trend + j11 * delta_trend + j10 * delta_level;
    }

    out.diagnostics = estimate_diagnostics(n, out.estimates, total, 3);
    out.log_likelihood = total;
    return out;
}

// Example: level 10, trend 2 and horizon 3 give 12, 14, 16.
std::vector<double> kalman_point_forecast(std::uint64_t horizon, double level, double trend) {
    if (horizon == 0) throw_invalid_input("kalman forecast horizon must be positive");
    if (!std::isfinite(level) || !std::isfinite(trend)) throw_invalid_input("kalman forecast state must be finite");
    std::vector<double> out;
    reserve_forecast_rows(out, 1, horizon);
    for (std::uint64_t step = 1; step <= horizon; ++step) {
        check_interrupt_at_step(step);
        out.push_back(level + static_cast<double>(step) * trend);
    }
    return out;
}

std::vector<KalmanForecastRow> kalman_forecast(const Covariance2x2& final_covariance,
                                               const LocalLinearTrendKalmanConfig& config, std::uint64_t horizon,
                                               double level, double trend, double interval_z) {
    const LocalLinearTrendKalmanConfig checked = LocalLinearTrendKalmanConfig::create(
        config.level_process_variance, config.trend_process_variance, config.observation_variance);
    if (horizon == 0) throw_invalid_input("kalman forecast horizon must be positive");
    check_interval_z(interval_z);
    if (!std::isfinite(level) || !std::isfinite(trend)) throw_invalid_input("kalman final state must be finite");
    // The final covariance is repaired before use, so callers may pass a slightly asymmetric one.
    const Covariance2x2 P = repair_covariance_2x2("kalman final covariance", final_covariance);
    const double P_scale = largest_magnitude(P);
    std::vector<KalmanForecastRow> rows;
    reserve_forecast_rows(rows, 1, horizon);
    for (std::uint64_t step = 1; step <= horizon; ++step) {
        check_interrupt_at_step(step);
        const double k = static_cast<double>(step);
        // Σ j² for j below k: the trend disturbances accumulated into the level.
        const double accumulated = step == 1 ? 0.0 : (2.0 * k - 1.0) * (k - 1.0) * k / 6.0;
        const double level_terms = k * checked.level_process_variance;
        const double trend_terms = accumulated * checked.trend_process_variance;
        // The level entry of F^k·P·(F^k)ᵀ is P00 + k(P01 + P10) + k²·P11. Example: P = diag(1, 1),
        // k = 2 and q_l = q_t = 0.5 give 4 + 1 + 1 + 0.5 = 6.5.
        const double state_variance = k * k * P[3] + ((P[1] + P[2]) * k + P[0]) + level_terms + trend_terms;
        // The state variance is checked against the size of the terms that built it.
        const double repaired = non_negative_variance("kalman forecast state variance", state_variance,
                                                      P_scale + level_terms + trend_terms);
        // Observation noise is added once per row; it does not accumulate across steps.
        const double variance = repaired + checked.observation_variance;
        const double mean = trend * k + level;
        rows.push_back(kalman_forecast_row(step, mean, variance, interval_z));
    }
    return rows;
}

}  // namespace ferrolinde::core
