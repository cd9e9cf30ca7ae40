#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// The per-node data of the robust axis scan: target ranks, the per-rank terms the sweeps add up
// and the magnitudes its error bounds are made of. Internal to the builder.
namespace ferrolinde::core {

namespace robust_detail {

constexpr double kGainTolerance = 1e-12;
// Unit roundoff of f64: every correctly rounded operation errs by at most this, relatively.
constexpr double kUnit = 0x1p-53;
// Weight sums stay integers below this, so every weight sum and quantile walk is exact.
constexpr double kExactWeightLimit = 0x1p52;

enum class LossKind { L1, Quantile, Huber };

// Bounded: estimates with an error bound. Exact: targets and weights on a dyadic grid on which
// every sum of both scans is exact. TwoValued: unit weights and at most two target values.
enum class NodeMode { Bounded, Exact, TwoValued };

}  // namespace robust_detail

struct RobustScanNode {
    using LossKind = robust_detail::LossKind;
    using NodeMode = robust_detail::NodeMode;

    LossKind loss = LossKind::L1;
    NodeMode mode = NodeMode::Bounded;
    double level = 0.5;    // quantile level (L1: 0.5)
    double alpha = 0.5;    // Quantile alpha
    double delta = 1.0;    // Huber delta
    double lambda = 0.0;   // Huber leaf shrinkage
    std::size_t size = 0;  // node rows
    std::size_t training_rows = 0;
    bool unit_weights = true;
    // Rank of each node row's target under the IEEE total order, ties by row-list position: the
    // order of the quantile walk's stable sort. Indexed by training row; only node rows are set.
    std::unique_ptr<std::uint32_t[]> rank_of_row;
    // Per rank: the row, its target and its weight.
    std::vector<std::uint32_t> row_of_rank;
    std::vector<double> ranked_targets;
    std::vector<double> ranked_weights;
    double weight_total = 0.0;
    double target_total = 0.0;
    double square_total = 0.0;
    // Magnitudes that bound the rounding of every estimate: sum w|y|, sum w*y*y, max |y|.
    double absolute_total = 0.0;
    double square_magnitude = 0.0;
    double largest_target = 0.0;
    // TwoValued: the two targets (the lower first), the count of the lower in the node, and the
    // general scan's loss of k repeated terms, for a node constant at the lower / upper value.
    double lower_value = 0.0;
    double upper_value = 0.0;
    std::size_t lower_count = 0;
    // TwoValued under quantile leaves (the booster's quantile loss): sides are scored by the squared
    // error of the two-valued gradient, k (n - k) / n * spread_squared for n rows with k at the
    // lower value, the squared-error scans' gain; the repeated terms below are then not used.
    bool squared_error_gain = false;
    double spread_squared = 0.0;
    // 1 / n for n = 1 .. size, and 0 for n = 0: a side's squared error then costs two products,
    // where a division would hold up every cut of every sweep.
    std::vector<double> inverse_counts;
    // Upper: constant at the lower value, k rows at the upper value; lower: the reverse. Shared with
    // the descendants holding the same two values (their loss terms are the same).
    std::shared_ptr<const std::vector<double>> repeated_upper_terms;
    std::shared_ptr<const std::vector<double>> repeated_lower_terms;
    // Per dense feature: the node's target ranks in the feature's order with value-change bits
    // (RobustOrders), where the exact scan had to build them itself, for the children's orders.
    // Each feature's scan writes only its own entry.
    mutable std::vector<std::vector<std::uint32_t>> feature_ranks;
    // Likewise each feature's prepared bin codes in rank order, where the histogram scan gathered
    // them itself.
    mutable std::vector<std::vector<std::uint16_t>> feature_codes;
    // TwoValued with prepared bin codes: each feature's rows counted by code (as RobustOrders'
    // feature_counts, the lower value first) and the codes they were counted from, so the
    // children's counts can be derived without the codes in rank order.
    mutable std::vector<std::vector<std::uint32_t>> feature_counts;
    mutable std::vector<std::span<const std::uint16_t>> feature_row_codes;
    // TwoValued, where no counts were handed down: per position of the row list, 1 for a row at
    // the upper value.
    std::vector<std::uint8_t> upper_at_position;
    // The largest lower bound of any gain scored so far at this node, over all features: cuts
    // whose gain cannot come near it need not be scored (which cuts are skipped depends on the
    // features' timing, what is chosen never does).
    mutable std::atomic<double> gain_floor{-std::numeric_limits<double>::infinity()};
};

}  // namespace ferrolinde::core
