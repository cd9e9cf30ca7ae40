/*
 * Implements the two-state filter: one shared forward pass validates the inputs, seeds the axis
 * from the first row, and then works through the rows. For each row it predicts with a
 * constant-rate model, corrects with either the linearised or the sigma-point signal update and an
 * optional rate update, clamps the axis into the reference range and records a point. The smoother
 * runs that pass keeping the per-row predicted and filtered states and covariances, then walks
 * backwards and rewrites each point's state, signal and covariance. The continuation keeps only
 * the points after the known prefix. Covariances are held as four scalars and become 2×2 arrays
 * only for matrix products.
 */
#include "core/forecasting/sequence/state_space.hpp"

#include <algorithm>
#include <cmath>

#include "core/core_error.hpp"
#include "core/forecasting/sequence/validation.hpp"

namespace ferrolinde::core {

namespace {

// Used in the Gaussian log density of each innovation: −½(e²/S + log(2πS)).
constexpr double kTwoPi = 6.283185307179586;
// Smallest variance a diagonal entry keeps after an update, so the filter never divides by zero.
constexpr double kVarianceFloor = 1e-12;
// Tolerances of the smoother's test of the predicted covariance (scaled to its largest entry):
// asymmetry beyond 2^-46 or a determinant at or below machine epsilon is refused.
constexpr double kSymmetryTolerance = 1.4210854715202004e-14;
constexpr double kDeterminantFloor = 2.220446049250313e-16;

// The latent state: an axis value and its rate per unit of row position; prediction moves the axis
// by rate·dt.
struct State {
    double axis = 0.0;
    double rate = 0.0;
};

// Row-major [[aa, ar], [ra, rr]].
struct Covariance {
    // Both off-diagonal entries are stored; settle and the sigma-point update set them equal after
    // each correction, while prediction and the smoother's test still read both.
    double aa = 0.0;
    double ar = 0.0;
    double ra = 0.0;
    double rr = 0.0;
};

using Matrix = StateCovariance;

Matrix as_matrix(const Covariance& p) { return Matrix{{{p.aa, p.ar}, {p.ra, p.rr}}}; }

// Plain 2×2 product; each entry is the dot product of a row of a with a column of b.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix product{};
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 2; ++column) {
            product[row][column] = a[row][0] * b[0][column] + a[row][1] * b[1][column];
        }
    }
    return product;
}

Matrix transpose(const Matrix& a) { return Matrix{{{a[0][0], a[1][0]}, {a[0][1], a[1][1]}}}; }

// Equal off-diagonal entries (their mean) and diagonal entries of at least the variance floor.
Covariance settle(double aa, double ar, double ra, double rr) {
    // Example: settle(−1, 0.2, 0.4, 3) gives {1e-12, 0.3, 0.3, 3}.
    const double off = (ar + ra) * 0.5;
    return Covariance{std::max(aa, kVarianceFloor), off, off, std::max(rr, kVarianceFloor)};
}

// A·P·Aᵀ + variance·K·Kᵀ, the update form that keeps P symmetric positive semi-definite.
Covariance joseph_update(const Matrix& a, const Covariance& p, double variance, double gain_axis, double gain_rate) {
    // With a = I − K·H, the result is (I − KH)P(I − KH)ᵀ + r·KKᵀ; settle may still lift a diagonal
    // entry to the floor.
    const Matrix spread = multiply(multiply(a, as_matrix(p)), transpose(a));
    const double gains[2] = {gain_axis, gain_rate};
    Matrix updated{};
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 2; ++column) {
            updated[row][column] = spread[row][column] + variance * gains[row] * gains[column];
        }
    }
    return settle(updated[0][0], updated[0][1], updated[1][0], updated[1][1]);
}

// Relies on the validated ascending axis, so front is the minimum and back the maximum.
double clamp_axis(const ReferenceSignal& reference, double axis) {
    return std::min(std::max(axis, reference.axis.front()), reference.axis.back());
}

// Chooses only the signal correction; prediction, the rate update, clamping and the recorded
// points are shared.
enum class SignalUpdate { Extended, Unscented };

// The four lists are filled only when the caller asks to keep them; result gets one point per row
// in row order.
struct FilterPass {
    StateSpacePathResult result;
    std::vector<State> predicted_states;
    std::vector<Covariance> predicted_covariances;
    std::vector<State> filtered_states;
    std::vector<Covariance> filtered_covariances;
};

// The innovation and its variance S, which feed the log-likelihood and are copied onto the row's
// point.
struct SignalStep {
    double residual = 0.0;
    double variance = 0.0;
};

void require_signal_variance(double variance) {
    if (!std::isfinite(variance) || !(variance > 0.0)) {
        throw_invalid_input("signal innovation variance must be finite and positive");
    }
}

// Linearises the signal at the current axis, giving H = [slope, 0] and S = slope²·aa + r. Beyond
// either end the slope is 0, so S = r and both gains are 0. Example: aa = 1, ra = 0.5, slope = 2,
// r = 1 gives S = 5, axis gain 0.4 and rate gain 0.2.
SignalStep extended_signal_update(const ReferenceSignal& reference, const SequenceStateSpaceConfig& config,
                                  double target, State& state, Covariance& p) {
    const double expected = reference_signal_value(reference, state.axis);
    const double slope = reference_signal_slope(reference, state.axis);
    const double r = config.signal_observation_variance;
    const double s = slope * slope * p.aa + r;
    require_signal_variance(s);
    const double gain_axis = p.aa * slope / s;
    const double gain_rate = p.ra * slope / s;
    const double residual = target - expected;
    state.axis += gain_axis * residual;
    state.rate += gain_rate * residual;
    // I − K·H for H = [slope, 0], passed to the Joseph update.
    const Matrix a{{{1.0 - gain_axis * slope, 0.0}, {-gain_rate * slope, 1.0}}};
    p = joseph_update(a, p, r, gain_axis, gain_rate);
    return SignalStep{residual, s};
}

SignalStep unscented_signal_update(const ReferenceSignal& reference, const SequenceStateSpaceConfig& config,
                                   double target, State& state, Covariance& p) {
    // Weights for a two-dimensional state with c = α²(2+κ). Example: α = 1, κ = 0, β = 2 gives c =
    // 2, centre mean weight 0, centre covariance weight 2 and each of the four side weights 0.25.
    const double alpha = config.sigma_point_alpha;
    const double c = alpha * alpha * (2.0 + config.sigma_point_kappa);
    const double centre_mean_weight = (c - 2.0) / c;
    const double centre_covariance_weight = centre_mean_weight + 1.0 - alpha * alpha + config.sigma_point_beta;
    const double side_weight = 1.0 / (2.0 * c);

    // Columns of a square-root factor of c·P.
    const double p_axis = std::max(p.aa, kVarianceFloor);
    // Lower-triangular factor L with L·Lᵀ = c·P: first column (u, v), second column (0, w). It
    // reads ar only, and w is floored when c·P is not positive definite.
    const double u = std::sqrt(c * p_axis);
    const double v = p.ar * u / p_axis;
    const double w = std::sqrt(std::max(c * p.rr - v * v, kVarianceFloor));

    // Sigma points beyond the axis range read the curve's end values.
    const double h0 = reference_signal_value(reference, state.axis);
    const double h1 = reference_signal_value(reference, state.axis + u);
    const double h2 = reference_signal_value(reference, state.axis - u);
    const double h3 = reference_signal_value(reference, state.axis);
    const double h4 = reference_signal_value(reference, state.axis);
    // m is the weighted predicted signal; s adds the observation variance to its weighted spread.
    const double m = centre_mean_weight * h0 + side_weight * (h1 + h2 + h3 + h4);
    const double d0 = h0 - m;
    const double d1 = h1 - m;
    const double d2 = h2 - m;
    const double d3 = h3 - m;
    const double d4 = h4 - m;
    const double s = centre_covariance_weight * (d0 * d0) + side_weight * ((d1 * d1) + (d2 * d2) + (d3 * d3) + (d4 * d4)) +
                     config.signal_observation_variance;
    require_signal_variance(s);
    // Cross-covariance of state and signal. The second column adds nothing to the axis and ±w to
    // the rate.
    const double cross_axis = side_weight * (d1 * u - d2 * u);
    const double cross_rate = side_weight * (d1 * v - d2 * v + d3 * w - d4 * w);
    const double gain_axis = cross_axis / s;
    const double gain_rate = cross_rate / s;
    const double residual = target - m;
    state.axis += gain_axis * residual;
    state.rate += gain_rate * residual;
    // P − K·S·Kᵀ is applied directly rather than in Joseph form; the off-diagonals are averaged
    // and the diagonals floored.
    const double aa = p.aa - s * (gain_axis * gain_axis);
    const double rr = p.rr - s * (gain_rate * gain_rate);
    const double off = ((p.ar - gain_axis * s * gain_rate) + (p.ra - gain_rate * s * gain_axis)) / 2.0;
    p = Covariance{std::max(aa, kVarianceFloor), off, off, std::max(rr, kVarianceFloor)};
    return SignalStep{residual, s};
}

// Corrects with an observed rate, H = [0, 1], so S = rr + variance and the gains are P's second
// column (ar, rr).
void rate_update(double observed_rate, double variance, State& state, Covariance& p) {
    const double s = p.rr + variance;
    if (!std::isfinite(s) || !(s > 0.0)) throw_invalid_input("rate innovation variance must be finite and positive");
    const double gain_axis = p.ar / s;
    const double gain_rate = p.rr / s;
    const double residual = observed_rate - state.rate;
    state.axis += gain_axis * residual;
    state.rate += gain_rate * residual;
    const Matrix a{{{1.0, -gain_axis}, {0.0, 1.0 - gain_rate}}};
    p = joseph_update(a, p, variance, gain_axis, gain_rate);
}

// The axis value the filter starts from, and whether it was inferred from the first target (the
// knot whose signal is nearest it, the lowest index among equals) rather than stated.
std::pair<double, bool> initial_sequence_axis(const SequenceRow& first, const ReferenceSignal& reference) {
    // A stated axis on the first row takes precedence. Dereferencing the target relies on
    // validation, which only accepts series whose first row has a target. Example: signal {5, 9,
    // 7} with target 8 has distances 3, 1 and 1; the tie keeps knot 1.
    if (first.reference_axis) return {*first.reference_axis, false};
    const double target = *first.target;
    std::size_t nearest = 0;
    for (std::size_t knot = 1; knot < reference.signal.size(); ++knot) {
        if (std::fabs(reference.signal[knot] - target) < std::fabs(reference.signal[nearest] - target)) nearest = knot;
    }
    return {reference.axis[nearest], true};
}

// Validates the inputs and runs the forward pass over every row; `keep_lists` keeps the
// predicted and filtered states and covariances for the smoother.
FilterPass state_space_filter(const SequenceSeries& series, const ReferenceSignal& reference,
                              const SequenceStateSpaceConfig& config, SignalUpdate update, bool keep_lists) {
    // Validation guarantees at least two rows and a target on the first row, which
    // initial_sequence_axis and the smoother depend on.
    validate_sequence_series(series);
    validate_reference_signal(reference);
    validate_state_space_config(config);

    const std::size_t n = series.rows.size();
    FilterPass pass;
    pass.result.points.reserve(n);
    if (keep_lists) {
        pass.predicted_states.reserve(n);
        pass.predicted_covariances.reserve(n);
        pass.filtered_states.reserve(n);
        pass.filtered_covariances.reserve(n);
    }
    const auto [start_axis, inferred_start] = initial_sequence_axis(series.rows.front(), reference);
    State state{clamp_axis(reference, start_axis), 0.0};
    Covariance p{config.initial_axis_variance, 0.0, 0.0, config.initial_rate_variance};
    double log_likelihood = 0.0;

    for (std::size_t index = 0; index < n; ++index) {
        const SequenceRow& row = series.rows[index];
        if (index > 0) {
            // dt is positive because positions strictly increase. Prediction uses F = [[1, dt],
            // [0, 1]] and P' = F·P·Fᵀ + diag(axis_process_variance, rate_process_variance), with
            // the axis clamped after the move.
            const double dt = row.position - series.rows[index - 1].position;
            state.axis = clamp_axis(reference, state.axis + state.rate * dt);
            const Covariance old = p;
            p.aa = old.aa + dt * (old.ar + old.ra) + dt * dt * old.rr + config.axis_process_variance;
            p.ar = old.ar + dt * old.rr;
            p.ra = old.ra + dt * old.rr;
            p.rr = old.rr + config.rate_process_variance;
        }
        // Stored before any correction; at index 0 this is the initial state and covariance.
        if (keep_lists) {
            pass.predicted_states.push_back(state);
            pass.predicted_covariances.push_back(p);
        }
        StateSpacePoint point;
        point.row_id = row.row_id;
        point.position = row.position;
        point.observed = row.target;
        // When the first target chose the start axis it is not applied again. Suffix rows have no
        // target, so they are only predicted, which makes them the forecast.
        if (row.target && !(index == 0 && inferred_start)) {
            const SignalStep step = update == SignalUpdate::Extended
                                        ? extended_signal_update(reference, config, *row.target, state, p)
                                        : unscented_signal_update(reference, config, *row.target, state, p);
            // Adds the log density of this innovation under N(0, S).
            log_likelihood -= 0.5 * (step.residual * step.residual / step.variance + std::log(kTwoPi * step.variance));
            point.innovation = step.residual;
            point.innovation_variance = step.variance;
        }
        // Needs both the configured variance and the row's rate. It runs after the signal
        // correction and refines the state that correction produced.
        if (config.rate_observation_variance && row.auxiliary_rate) {
            rate_update(*row.auxiliary_rate, *config.rate_observation_variance, state, p);
        }
        // Clamping moves only the axis; the covariance is kept as updated.
        state.axis = clamp_axis(reference, state.axis);
        if (keep_lists) {
            pass.filtered_states.push_back(state);
            pass.filtered_covariances.push_back(p);
        }
        // The point's predicted_* fields receive the corrected, clamped state of this row.
        point.predicted_axis = state.axis;
        point.predicted_rate = state.rate;
        point.predicted_signal = reference_signal_value(reference, state.axis);
        point.covariance = as_matrix(p);
        pass.result.points.push_back(std::move(point));
    }
    pass.result.log_likelihood = log_likelihood;
    return pass;
}

// The inverse of a predicted covariance, after testing that it is finite, symmetric and well
// conditioned at its own scale.
Matrix inverse_predicted_covariance(const Covariance& q) {
    if (!std::isfinite(q.aa) || !std::isfinite(q.ar) || !std::isfinite(q.ra) || !std::isfinite(q.rr)) {
        throw_invalid_input("RTS predicted covariance must be finite");
    }
    // Normalising by the largest magnitude makes both tolerances relative. Example: q = {4, 2, 2,
    // 3} scales to {1, 0.5, 0.5, 0.75}, whose determinant is 0.5.
    const double scale = std::max({std::fabs(q.aa), std::fabs(q.ar), std::fabs(q.ra), std::fabs(q.rr)});
    if (scale == 0.0) throw_invalid_input("RTS predicted covariance must be invertible");
    const double aa = q.aa / scale;
    const double ar = q.ar / scale;
    const double ra = q.ra / scale;
    const double rr = q.rr / scale;
    if (aa <= 0.0 || rr <= 0.0 || std::fabs(ar - ra) > kSymmetryTolerance) {
        throw_invalid_input("RTS predicted covariance must be symmetric positive definite");
    }
    const double determinant = aa * rr - ar * ra;
    if (!std::isfinite(determinant) || !(determinant > kDeterminantFloor)) {
        throw_invalid_input("RTS predicted covariance must be positive definite and well-conditioned");
    }
    // The true determinant is scale²·det, so dividing the scaled entries by scale·det gives the
    // true inverse. In the example, the denominator is 2 and the inverse is [[0.375, −0.25],
    // [−0.25, 0.5]].
    const double denominator = scale * determinant;
    return Matrix{{{rr / denominator, -ar / denominator}, {-ra / denominator, aa / denominator}}};
}

void smooth(FilterPass& pass, const SequenceSeries& series, const ReferenceSignal& reference) {
    // Requires the lists kept by the forward pass; n ≥ 2 because validation demands two rows.
    const std::size_t n = pass.filtered_states.size();
    std::vector<State> states = pass.filtered_states;
    std::vector<Covariance> covariances = pass.filtered_covariances;
    // Runs index from n−2 down to 0; the last row keeps its filtered state and covariance.
    for (std::size_t index = n - 1; index-- > 0;) {
        const Covariance& q = pass.predicted_covariances[index + 1];
        const Matrix q_inverse = inverse_predicted_covariance(q);
        const double dt = series.rows[index + 1].position - series.rows[index].position;
        const Covariance& p = pass.filtered_covariances[index];
        // P·Fᵀ for this row's dt, so gain = P·Fᵀ·Q⁻¹ with Q the next row's predicted covariance.
        const Matrix cross{{{p.aa + dt * p.ar, p.ar}, {p.ra + dt * p.rr, p.rr}}};
        const Matrix gain = multiply(cross, q_inverse);

        // states began as a copy of the filtered states and is overwritten from the end, so next
        // already holds the smoothed value.
        const State& next = states[index + 1];
        const State& predicted = pass.predicted_states[index + 1];
        const double axis_change = next.axis - predicted.axis;
        const double rate_change = next.rate - predicted.rate;
        State& smoothed = states[index];
        smoothed.axis += gain[0][0] * axis_change + gain[0][1] * rate_change;
        smoothed.rate += gain[1][0] * axis_change + gain[1][1] * rate_change;

        // P + G·(P_smoothed − Q)·Gᵀ, settled like the forward updates.
        const Covariance& next_p = covariances[index + 1];
        const Matrix change{{{next_p.aa - q.aa, next_p.ar - q.ar}, {next_p.ra - q.ra, next_p.rr - q.rr}}};
        const Matrix spread = multiply(multiply(gain, change), transpose(gain));
        covariances[index] =
            settle(p.aa + spread[0][0], p.ar + spread[0][1], p.ra + spread[1][0], p.rr + spread[1][1]);
    }
    // Clamping happens only here, so the unclamped smoothed axis is what earlier rows see.
    // Innovations and the log-likelihood stay as the forward pass left them.
    for (std::size_t index = 0; index < n; ++index) {
        StateSpacePoint& point = pass.result.points[index];
        point.predicted_axis = clamp_axis(reference, states[index].axis);
        point.predicted_rate = states[index].rate;
        point.predicted_signal = reference_signal_value(reference, point.predicted_axis);
        point.covariance = as_matrix(covariances[index]);
    }
}

}  // namespace

StateSpacePathResult state_space_forward_ekf(const SequenceSeries& series, const ReferenceSignal& reference,
                                             const SequenceStateSpaceConfig& config) {
    // Forward pass without the lists, since nothing smooths afterwards.
    return state_space_filter(series, reference, config, SignalUpdate::Extended, false).result;
}

StateSpacePathResult state_space_rts_smoother(const SequenceSeries& series, const ReferenceSignal& reference,
                                              const SequenceStateSpaceConfig& config) {
    // Lists are kept because smooth reads every predicted and filtered entry.
    FilterPass pass = state_space_filter(series, reference, config, SignalUpdate::Extended, true);
    smooth(pass, series, reference);
    return std::move(pass.result);
}

StateSpacePathResult state_space_ukf_reference(const SequenceSeries& series, const ReferenceSignal& reference,
                                               const SequenceStateSpaceConfig& config) {
    return state_space_filter(series, reference, config, SignalUpdate::Unscented, false).result;
}

std::vector<StateSpacePoint> state_space_continuation(const SequenceSeries& series, const ReferenceSignal& reference,
                                                      const SequenceStateSpaceConfig& config) {
    // known is the length of the target prefix. The filter validates again, so the series is
    // checked twice.
    const std::size_t known = validate_sequence_series(series);
    std::vector<StateSpacePoint> points =
        std::move(state_space_filter(series, reference, config, SignalUpdate::Extended, false).result.points);
    // Drops the known rows' points, leaving one point per suffix row in row order.
    points.erase(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(known));
    return points;
}

}  // namespace ferrolinde::core
