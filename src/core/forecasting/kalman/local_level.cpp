/*
 * Runs the local-level Kalman filter and then a fixed-interval smoother over a series, and
 * forecasts from a final filtered state. The smoothing function validates q and r, starts at the
 * first observation with variance r, and filters forward, recording one estimate per later
 * observation. It then walks backward, overwriting the filtered states with smoothed ones.
 * final_state is taken before that backward pass, so it holds the filtered end state the forecast
 * functions expect. Both forecast functions keep the level flat; the distribution version widens
 * the variance by q per step.
 */
#include "core/forecasting/kalman/local_level.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"

namespace ferrolinde::core {

namespace {

void check_observations(std::span<const double> values) {
    for (std::size_t index = 0; index < values.size(); ++index) {
        if (!std::isfinite(values[index])) {
            throw_invalid_input(fmt::format("{} at index {} must be finite", "kalman observation", index));
        }
    }
}

}  // namespace

LocalLevelKalmanConfig local_level_kalman_config_new(double level_process_variance, double observation_variance) {
    check_positive_and_finite(level_process_variance, "level_process_variance");
    check_positive_and_finite(observation_variance, "observation_variance");
    return LocalLevelKalmanConfig{level_process_variance, observation_variance};
}

LocalLevelKalmanOutput local_level_kalman_smooth(std::span<const double> values, double level_process_variance,
                                                 double observation_variance) {
    const double q = level_process_variance;
    const double r = observation_variance;
    // Called only for its checks on q and r; the returned config is discarded.
    local_level_kalman_config_new(q, r);
    if (values.empty()) throw_invalid_input("local level kalman filter requires at least one observation");
    check_observations(values);

    const std::size_t n = values.size();
    LocalLevelKalmanOutput out;
    out.estimates.reserve(n - 1);
    // The filtered states become the smoothed ones in place, from the end towards the start.
    std::vector<LocalLevelKalmanState>& states = out.smoothed_states;
    states.reserve(n);
    // The first observation seeds the state with variance r and gets no estimate, which is why
    // there are n − 1 estimates.
    states.push_back(LocalLevelKalmanState{0, values[0], r});
    double total = 0.0;
    for (std::size_t t = 1; t < n; ++t) {
        const double level = states.back().level;
        const double variance = states.back().variance;
        LocalLevelKalmanEstimate estimate;
        estimate.step = t;
        estimate.observed = values[t];
        estimate.prior_level = level;
        estimate.prior_variance = variance + q;
        const double p = estimate.prior_variance;
        const double f = p + r;
        if (!positive_and_finite(f)) throw_invalid_input("local level kalman innovation variance is not positive");
        // The innovation is measured against the previous filtered level, which is also the prior
        // level of this step.
        const double v = values[t] - level;
        const double k = p / f;
        estimate.innovation = v;
        estimate.innovation_variance = f;
        estimate.gain = k;
        // The log of the Gaussian density of the innovation with variance f.
        estimate.log_likelihood = -0.5 * (v * v / f + std::log(f) + kLnTwoPi);
        estimate.level = level + k * v;
        // Joseph form: stays non-negative under rounding where (1 − k)·p need not.
        estimate.variance = k * k * r + (1.0 - k) * (1.0 - k) * p;
        total += estimate.log_likelihood;
        states.push_back(LocalLevelKalmanState{t, estimate.level, estimate.variance});
        out.estimates.push_back(estimate);
    }
    // Captured before the backward pass overwrites the states with smoothed values.
    out.final_state = LocalLevelKalmanFinalState{states.back().level, states.back().variance};

    // For n = 1 the loop does not run; otherwise it stops after t = 1, so the unsigned counter
    // never wraps. The last state is both filtered and smoothed and is left unchanged.
    for (std::size_t t = n - 1; t >= 1; --t) {
        const LocalLevelKalmanEstimate& estimate = out.estimates[t - 1];
        const double filtered_level = states[t - 1].level;
        const double filtered_variance = states[t - 1].variance;
        const double p = estimate.prior_variance;
        if (!positive_and_finite(p)) {
            throw_invalid_input("local level kalman smoother prior variance must be positive and finite");
        }
        // The smoother gain: the filtered variance at t − 1 over the prior variance of step t.
        const double j = filtered_variance / p;
        const double smoothed_variance = states[t].variance;
        // states[t] was already smoothed in the previous iteration, so the correction uses the
        // smoothed variance of the later step.
        const double variance = (smoothed_variance - p) * j * j + filtered_variance;
        const double scale = std::max({std::fabs(filtered_variance), p, std::fabs(smoothed_variance)});
        // The scale is the largest of the three variances involved, so the rounding tolerance
        // grows with them.
        states[t - 1].variance = non_negative_variance("local level kalman smoothed variance", variance, scale);
        states[t - 1].level = filtered_level + j * (states[t].level - estimate.prior_level);
    }

    // Two parameters, q and r, for AIC and BIC.
    out.diagnostics = estimate_diagnostics(n, out.estimates, total, 2);
    out.log_likelihood = total;
    return out;
}

std::vector<double> local_level_kalman_point_forecast(std::uint64_t horizon, double final_level) {
    if (horizon == 0) throw_invalid_input("local level kalman forecast horizon must be positive");
    if (!std::isfinite(final_level)) throw_invalid_input("local level kalman final level must be finite");
    std::vector<double> out;
    reserve_forecast_rows(out, 1, horizon);
    // Every step repeats the final level.
    out.assign(static_cast<std::size_t>(horizon), final_level);
    return out;
}

std::vector<KalmanForecastRow> local_level_kalman_forecast(std::uint64_t horizon, double final_level,
                                                           double final_variance, double level_process_variance,
                                                           double observation_variance, double interval_z) {
    const double q = level_process_variance;
    const double r = observation_variance;
    local_level_kalman_config_new(q, r);
    if (horizon == 0) throw_invalid_input("kalman forecast horizon must be positive");
    check_interval_z(interval_z);
    if (!std::isfinite(final_level) || !std::isfinite(final_variance) || final_variance < 0.0) {
        throw_invalid_input("local level kalman final state must be finite with non-negative variance");
    }
    std::vector<KalmanForecastRow> rows;
    reserve_forecast_rows(rows, 1, horizon);
    for (std::uint64_t step = 1; step <= horizon; ++step) {
        check_interrupt_at_step(step);
        // The variance grows linearly with the step: with q = 1, final variance 0.5 and r = 2,
        // step 3 gives 3 + 0.5 + 2 = 5.5.
        const double variance = (static_cast<double>(step) * q + final_variance) + r;
        rows.push_back(kalman_forecast_row(step, final_level, variance, interval_z));
    }
    return rows;
}

}  // namespace ferrolinde::core
