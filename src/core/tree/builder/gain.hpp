#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "core/booster/config.hpp"
#include "core/tree/builder/split_records.hpp"

// The loss-dependent arithmetic of the builder: the constant a node predicts and the loss of a
// node's rows around it. Every sum runs over the rows in row-list order.
namespace ferrolinde::core {

// The rows of a node with their targets and weights. Targets are indexed by training row;
// weights either by training row or, for the children of a fuzzy split, by position in `rows`.
struct SampleView {
    std::span<const double> targets;
    std::span<const double> weights;
    std::span<const RowIndex> rows;
    bool weights_by_position = false;

    std::size_t size() const noexcept { return rows.size(); }
    double target(std::size_t position) const noexcept { return targets[rows[position]]; }
    double weight(std::size_t position) const noexcept {
        return weights_by_position ? weights[position] : weights[rows[position]];
    }
};

bool is_squared_error_loss(const LossConfig& loss) noexcept;

// Leaves taken from other per-row values than the split targets. The booster's quantile loss
// grows its trees on the two-valued gradient (alpha or alpha - 1), whose squared-error gain does
// not depend on the target's units, and sets each leaf to the weighted alpha-quantile of its rows'
// residuals y - F, which carry them. Indexed by training row, like the targets.
struct QuantileLeaves {
    std::span<const double> residuals;
    double alpha = 0.5;
};

// The sample's rows and weights over the residuals instead of the split targets.
SampleView residual_view(const QuantileLeaves& leaves, const SampleView& sample) noexcept;

// Per-row losses of a residual (target minus the node's value). Every path that sums them calls
// these, so two paths that sum the same rows in the same order agree to the bit.
inline double huber_loss(double residual, double delta) noexcept {
    const double magnitude = std::fabs(residual);
    return magnitude <= delta ? 0.5 * residual * residual : delta * (magnitude - 0.5 * delta);
}

inline double pinball_loss(double residual, double alpha) noexcept {
    return residual >= 0.0 ? alpha * residual : (alpha - 1.0) * residual;
}

// Weighted squared deviation around the weighted mean; 0 without rows or with a weight sum <= 0.
double weighted_sse(const SampleView& sample);

// The node's constant: weighted median (L1), weighted alpha-quantile (Quantile), or
// sum(w*y) / (lambda + sum(w)) for the squared-error family and Huber, taken from `summary`
// when given.
double constant_leaf_value(const BoosterConfig& config, const SampleView& sample,
                           const BinStats* summary);

// The weighted alpha-quantile of the sample rows' residuals.
double quantile_leaf_value(const QuantileLeaves& leaves, const SampleView& sample);

// The loss of the rows around the node's constant; the gain of a split is the decrease of it.
double node_loss(const BoosterConfig& config, const SampleView& sample);

// The loss of the rows around a given value (the training loss of a clamped leaf).
double loss_around(const LossConfig& loss, const SampleView& sample, double value);

// Statistics (1, w, w*y, w*y*y) of the rows, summed in row-list order.
BinStats sample_stats(const SampleView& sample) noexcept;

}  // namespace ferrolinde::core
