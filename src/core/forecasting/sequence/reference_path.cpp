/*
 * Decodes a latent axis path for one sequence over the knots of a reference signal, in two ways
 * that share the same cost pieces. Both build a rows × knots table of Student-t emission costs,
 * which are zero for rows without a target, plus a per-knot start cost. Moving from knot i to knot
 * j between rows costs transition_penalty × (axis_j − axis_i)². reference_path_viterbi minimises
 * total cost with back-pointers and a smoothness term, then traces the cheapest path back.
 * reference_path_posterior_mean runs forward and backward passes in log space, using the
 * transition penalty only, and reports each row's expected axis. Each row's knots are split into
 * parallel tasks of 32, and each knot checks for an interrupt.
 */
#include "core/forecasting/sequence/reference_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/forecasting/sequence/validation.hpp"
#include "core/objectives/ranking_order.hpp"

namespace ferrolinde::core {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Target knots per task of one row's recurrence; each costs a pass over all knots.
constexpr std::size_t kKnotGrain = 32;

// n rows × m knots, row-major.
class Table {
public:
    // Row i occupies cells [i·columns, (i+1)·columns) of one contiguous vector.
    Table(std::size_t rows, std::size_t columns, double fill) : columns_(columns), cells_(rows * columns, fill) {}
    std::span<double> row(std::size_t index) { return {cells_.data() + index * columns_, columns_}; }
    std::span<const double> row(std::size_t index) const { return {cells_.data() + index * columns_, columns_}; }

private:
    std::size_t columns_;
    std::vector<double> cells_;
};

// ln(1 + z²/df) with z = (target − signal) / scale. For targets and signals near the ends of the
// float range the difference or its square leaves the range although the cost itself is modest
// (a few thousand at most); the same value is then formed from logarithms, ln(z²/df) + ln(1 + df/z²)
// with ln|z| = ln|target/2 − signal/2| + ln 2 − ln scale, instead of becoming infinite and turning
// the decoded path into nulls. Ordinary values take the direct form.
double student_t_log_term(double target, double signal, double scale, double df) {
    const double z = (target - signal) / scale;
    const double ratio = z * z / df;
    // The fallback covers cases like target 1e308 and signal −1e308 with scale 1. There target −
    // signal overflows, but target/2 − signal/2 = 1e308, so ln|z| ≈ 709.2 and the term is about
    // 2·709.2 − ln df.
    if (std::isfinite(ratio)) return std::log(1.0 + ratio);
    const double log_abs_z = std::log(std::abs(target / 2.0 - signal / 2.0)) + std::log(2.0) - std::log(scale);
    const double log_ratio = 2.0 * log_abs_z - std::log(df);
    // This is ln(ratio) + ln(1 + 1/ratio) = ln(1 + ratio). Here 1/ratio is tiny, and log1p keeps
    // it accurate.
    return log_ratio + std::log1p(std::exp(-log_ratio));
}

// The Student-t cost of every row's target at every knot (0 for rows without a target).
Table emission_costs(const SequenceSeries& series, const ReferenceSignal& reference, const ReferencePathConfig& config) {
    const std::size_t knots = reference.axis.size();
    Table costs(series.rows.size(), knots, 0.0);
    const double df = config.student_t_df;
    for (std::size_t t = 0; t < series.rows.size(); ++t) {
        const auto& target = series.rows[t].target;
        if (!target) continue;
        std::span<double> row = costs.row(t);
        for (std::size_t knot = 0; knot < knots; ++knot) {
            // The factor (df + 1)/2 makes the cost the Student-t negative log density up to a
            // constant. Example: z = 2 with df 4 gives 2.5 · ln 2 ≈ 1.733.
            row[knot] = ((df + 1.0) / 2.0) *
                        student_t_log_term(*target, reference.signal[knot], config.emission_scale, df);
        }
    }
    return costs;
}

std::vector<double> start_costs(const ReferenceSignal& reference, const ReferencePathConfig& config) {
    std::vector<double> costs(reference.axis.size(), 0.0);
    // Without start_axis every knot starts at cost 0, and start_penalty has no effect.
    if (!config.start_axis) return costs;
    for (std::size_t knot = 0; knot < costs.size(); ++knot) {
        const double distance = reference.axis[knot] - *config.start_axis;
        costs[knot] = config.start_penalty * (distance * distance);
    }
    return costs;
}

void validate_inputs(const SequenceSeries& series, const ReferenceSignal& reference, const ReferencePathConfig& config) {
    validate_sequence_series(series);
    validate_reference_signal(reference);
    validate_reference_path_config(config);
}

// M + ln Σ exp(x - M) with M the largest element ignoring NaN; M itself when it is not finite.
double log_sum_exp(std::span<const double> values) {
    double largest = -kInfinity;
    for (const double value : values) {
        // A NaN never compares greater, so it cannot become the largest value.
        if (value > largest) largest = value;
    }
    // When every value is −∞ the result is −∞, which avoids exp of −∞ − (−∞).
    if (!std::isfinite(largest)) return largest;
    double sum = 0.0;
    for (const double value : values) sum += std::exp(value - largest);
    return largest + std::log(sum);
}

void normalize(std::span<double> row) {
    const double total = log_sum_exp(row);
    // Afterwards the exponentials of the row sum to 1. Rescaling each row keeps the values in
    // range over long sequences.
    for (double& value : row) value -= total;
}

}  // namespace

ReferencePathResult reference_path_viterbi(const SequenceSeries& series, const ReferenceSignal& reference,
                                           const ReferencePathConfig& config) {
    validate_inputs(series, reference, config);
    const std::size_t n = series.rows.size();
    const std::size_t m = reference.axis.size();
    const std::vector<double>& axis = reference.axis;
    const Table emission = emission_costs(series, reference, config);
    const std::vector<double> start = start_costs(reference, config);

    // Every cell starts infinite and every back-pointer starts at 0.
    Table cost(n, m, kInfinity);
    std::vector<std::size_t> predecessor(n * m, 0);
    // The first row has no predecessor, so its cost is its emission plus the start cost.
    for (std::size_t knot = 0; knot < m; ++knot) cost.row(0)[knot] = emission.row(0)[knot] + start[knot];

    std::vector<double> previous(m);
    for (std::size_t t = 1; t < n; ++t) {
        const std::span<const double> last = cost.row(t - 1);
        // The previous row is copied once per row, and every parallel task reads this copy.
        previous.assign(last.begin(), last.end());
        const std::size_t* previous_predecessor = predecessor.data() + (t - 1) * m;
        std::size_t* current_predecessor = predecessor.data() + t * m;
        const std::span<double> current = cost.row(t);
        const std::span<const double> row_emission = emission.row(t);
        base::parallel_for(m, kKnotGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t knot = begin; knot < end; ++knot) {
                base::check_interrupt();
                double best = kInfinity;
                std::size_t best_from = 0;
                for (std::size_t from = 0; from < m; ++from) {
                    const double step = axis[knot] - axis[from];
                    // The change of step against the best path into `from`; none before the third row.
                    const double bend = t >= 2 ? step - (axis[from] - axis[previous_predecessor[from]]) : 0.0;
                    const double candidate = previous[from] + (config.transition_penalty * (step * step) +
                                                               config.smoothness_penalty * (bend * bend)) +
                                             row_emission[knot];
                    // Strict < keeps the lowest from index on ties. If every candidate is NaN,
                    // best stays infinite and the back-pointer stays 0.
                    if (candidate < best) {
                        best = candidate;
                        best_from = from;
                    }
                }
                current[knot] = best;
                current_predecessor[knot] = best_from;
            }
        });
    }

    const std::span<const double> final_costs = cost.row(n - 1);
    std::size_t knot = 0;
    for (std::size_t candidate = 1; candidate < m; ++candidate) {
        // The final knot is the one that sorts lowest by total_order_key, and ties keep the lowest
        // knot.
        if (total_order_key(final_costs[candidate]) < total_order_key(final_costs[knot])) knot = candidate;
    }
    ReferencePathResult result;
    result.score = final_costs[knot];
    std::vector<std::size_t> path(n);
    path[n - 1] = knot;
    // The loop stops after t = 1, so with one row only path[0] is set.
    for (std::size_t t = n - 1; t >= 1; --t) path[t - 1] = predecessor[t * m + path[t]];
    result.points.reserve(n);
    for (std::size_t t = 0; t < n; ++t) {
        const SequenceRow& row = series.rows[t];
        result.points.push_back(ReferencePathPoint{row.row_id, row.position, axis[path[t]], reference.signal[path[t]]});
    }
    return result;
}

ReferencePathResult reference_path_posterior_mean(const SequenceSeries& series, const ReferenceSignal& reference,
                                                  const ReferencePathConfig& config) {
    validate_inputs(series, reference, config);
    const std::size_t n = series.rows.size();
    const std::size_t m = reference.axis.size();
    const std::vector<double>& axis = reference.axis;
    const double penalty = config.transition_penalty;
    const Table emission = emission_costs(series, reference, config);
    const std::vector<double> start = start_costs(reference, config);

    Table forward(n, m, -kInfinity);
    // Forward values are negated costs, so they act as unnormalised log weights.
    for (std::size_t knot = 0; knot < m; ++knot) forward.row(0)[knot] = -emission.row(0)[knot] - start[knot];
    normalize(forward.row(0));
    for (std::size_t t = 1; t < n; ++t) {
        const std::span<const double> last = forward.row(t - 1);
        const std::span<double> current = forward.row(t);
        base::parallel_for(m, kKnotGrain, [&](std::size_t begin, std::size_t end) {
            // The terms buffer is allocated once per task and reused for every knot in the task.
            std::vector<double> terms(m);
            for (std::size_t knot = begin; knot < end; ++knot) {
                base::check_interrupt();
                for (std::size_t from = 0; from < m; ++from) {
                    const double step = axis[knot] - axis[from];
                    terms[from] = last[from] - penalty * (step * step);
                }
                // This sums over every source knot in log space and then applies the knot's own
                // emission cost. Example: two sources at log weight 0 give ln 2 before the
                // emission.
                current[knot] = log_sum_exp(terms) - emission.row(t)[knot];
            }
        });
        // Per-row rescaling does not change the result, because the posterior below is
        // renormalised per row and the constants cancel.
        normalize(current);
    }

    Table backward(n, m, 0.0);
    // The t-- > 0 idiom visits n − 2 down to 0. The last row keeps 0, which is log 1, because no
    // rows follow it.
    for (std::size_t t = n - 1; t-- > 0;) {
        const std::span<const double> next = backward.row(t + 1);
        const std::span<const double> next_emission = emission.row(t + 1);
        const std::span<double> current = backward.row(t);
        base::parallel_for(m, kKnotGrain, [&](std::size_t begin, std::size_t end) {
            std::vector<double> terms(m);
            for (std::size_t knot = begin; knot < end; ++knot) {
                base::check_interrupt();
                for (std::size_t to = 0; to < m; ++to) {
                    const double step = axis[to] - axis[knot];
                    // The backward pass adds the next row's emission while the forward pass holds
                    // the current row's, so forward + backward counts every emission exactly once.
                    terms[to] = next[to] - penalty * (step * step) - next_emission[to];
                }
                current[knot] = log_sum_exp(terms);
            }
        });
        normalize(current);
    }

    ReferencePathResult result;
    result.points.reserve(n);
    std::vector<double> posterior(m);
    for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t knot = 0; knot < m; ++knot) posterior[knot] = forward.row(t)[knot] + backward.row(t)[knot];
        normalize(posterior);
        double mean = 0.0;
        // Example: posterior probability 0.25 at axis 0 and 0.75 at axis 2 gives a mean of 1.5.
        for (std::size_t knot = 0; knot < m; ++knot) mean += std::exp(posterior[knot]) * axis[knot];
        const SequenceRow& row = series.rows[t];
        // The clamp bounds the reported axis to the first and last knots, while the signal is read
        // at the unclamped mean.
        const double clamped = std::min(std::max(mean, axis.front()), axis.back());
        result.points.push_back(
            ReferencePathPoint{row.row_id, row.position, clamped, reference_signal_value(reference, mean)});
    }
    result.score = 0.0;
    return result;
}

}  // namespace ferrolinde::core
