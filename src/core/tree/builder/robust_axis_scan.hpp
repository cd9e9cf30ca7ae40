#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/builder/node_search.hpp"

// The evaluated single-feature scans (every distinct-value boundary of the Axis family, every
// threshold of the AxisHistogram family) under the L1, Quantile and Huber losses: one sort of the
// node's targets, then about one step per row and cut for each feature, instead of one O(n)
// evaluation per boundary.
//
// The general scan scores each boundary with `evaluate_split`, whose node losses are sums in row
// order: their rounding cannot be reproduced by any incremental structure. This scan therefore
// estimates every boundary's gain from running sums over the node's target ranks, together with a
// rigorous bound on how far the general scan's floating-point gain can lie from the estimate. The
// keep rule (a later boundary wins only with more than 1e-12 more gain) is run on those intervals,
// within each feature and then across features; wherever an interval cannot decide a comparison,
// the boundaries involved are scored exactly as `evaluate_split` scores them (side losses summed
// in row-list order around each side's constant). The winner's gain is always scored that way, so
// the chosen split, its rows and its gain are the general scan's, bit for bit.
//
// Under quantile leaves (the booster's quantile loss, whose trees are grown on its two-valued
// gradient) a two-valued node's sides are scored by their squared error instead, k (n - k) / n
// times the squared spread of the two values: the gain the squared-error scans compute from
// running sums, from two counts.
//
// Two node kinds need no bound at all, because the estimate is the general scan's value exactly:
// targets and weights on a common dyadic grid small enough that every sum is exact (integer
// targets, unit weights), and two-valued targets with unit weights (a Quantile tree fitted on
// targets of two values, such as its loss's gradient), whose loss is a count of one repeated term.
// Those are also the nodes whose boundaries tie most often.
//
// A node hands its children its orders (targets by rank, each feature's rows by value), split
// stably by side, so only the root sorts.
namespace ferrolinde::core {

// Per-node state shared by the per-feature scans; built once per node, read concurrently.
struct RobustScanNode;

struct RobustScanNodeDeleter {
    void operator()(RobustScanNode* node) const noexcept;
};
using RobustScanNodePtr = std::unique_ptr<RobustScanNode, RobustScanNodeDeleter>;

// Whether the configuration is one the scan serves: L1, Quantile or Huber loss, no monotone
// constraints, no fuzzy routing and no graph split penalty (interaction constraints only gate
// features). The caches may also force the general scans.
bool robust_scan_applies(const BoosterConfig& config, const SplitCaches& caches) noexcept;

// Whether the scan grows every node of a booster quantile fit with quantile leaves (`fit_tree`'s
// QuantileLeaves under the Quantile loss), scoring each split of the two-valued gradient by the
// squared-error gain. Its counts give the squared-error scan's gain without a pass over the
// training rows per node and feature; only fits it serves throughout may be routed to it, as no
// other scan scores the Quantile loss that way: unit weights, exact axis splitters alone, every
// row's feature values finite, and none of monotone constraints, fuzzy routing or a graph penalty.
bool quantile_gradient_scan_serves(const BoosterConfig& config, std::span<const double> weights,
                                   const SplitCaches& caches, std::size_t rows) noexcept;

// The node state, or null when the node's weights or targets are outside what the estimates
// cover (weights must be non-negative integers with a sum below 2^52, targets finite); the caller
// then runs the general scans.
RobustScanNodePtr prepare_robust_scan(const NodeSearch& search);

// The cut a feature keeps, the same the general scan of that feature keeps, with its gain as an
// interval around the general scan's value (a point when it is known exactly) and what the exact
// value and the partition are computed from.
struct RobustCut {
    std::size_t feature = 0;
    double threshold = 0.0;
    std::size_t left_count = 0;
    double gain_low = 0.0;
    double gain_high = 0.0;
    double left_constant = 0.0;
    double right_constant = 0.0;
    // The node's target ranks in the feature's order: the first left_count go left. Points into
    // `owned` or into orders that outlive the search.
    std::span<const std::uint32_t> order;
    std::vector<std::uint32_t> owned;
    // Takes the rank out of an entry of `order` (which may carry other bits).
    std::uint32_t rank_mask = ~std::uint32_t{0};
    // Or, when `order` is empty, the bin code of every rank (in orders that outlive the search)
    // and the number of bins: the order is then the ranks grouped by code, made when needed.
    std::span<const std::uint16_t> ranked_codes;
    std::size_t bins = 0;
    // Or the feature's prepared bin codes by training row: the ranked codes are then gathered
    // when needed. Whenever these are set, a row goes left exactly when its code is at most
    // `last_left_code`.
    std::span<const std::uint16_t> row_codes;
    std::size_t last_left_code = 0;
};

// `LossConfig::node_loss` of the node under an L1 or Quantile loss, its weighted quantile read
// off the target ranks instead of a sort of the node's targets (the same value: the ranks are that
// sort's order). Nothing under Huber, whose constant needs no sort.
std::optional<double> robust_node_loss(const NodeSearch& search, const RobustScanNode& node);

// A feature's result, or nothing when the scan cannot serve the feature (a node row without a
// finite value or a bin code); the caller then runs the general scan.
using RobustScanResult = std::optional<std::optional<RobustCut>>;

// Same choice as the general evaluated exact scan of one eligible feature with a presorted order.
RobustScanResult robust_exact_axis_candidate(const NodeSearch& search, const RobustScanNode& node,
                                             std::size_t feature, std::span<const std::uint8_t> mask);

// Same choice as the general threshold-list scan of one eligible feature; `thresholds`
// (ascending) are the ones that scan would try, `codes` the feature's prepared bin codes when the
// thresholds are its prepared edges, else empty.
RobustScanResult robust_threshold_axis_candidate(const NodeSearch& search, const RobustScanNode& node,
                                                 std::size_t feature, std::span<const double> thresholds,
                                                 std::span<const std::uint16_t> codes);

// One feature's outcome: the robust scan's cut, or the general scan's candidate where the robust
// scan could not serve the feature (or neither, when the feature has no admissible cut).
struct RobustFeatureOutcome {
    std::optional<SplitCandidate> general;
    std::optional<RobustCut> robust;
};

// Fills the chosen hard split's `left_orders` and `right_orders` for the children that
// `may_split` says can still split: their target-rank orders, and their feature orders where this
// node had them.
void hand_down_robust_orders(const NodeSearch& search, const RobustScanNode& node, SplitCandidate& best,
                             bool left_may_split, bool right_may_split);

// Offers the outcomes, in feature order, to the node best exactly as offering each feature's
// general candidate would; only the gains the comparisons cannot do without, and the winner's,
// are computed exactly, and only the winner is partitioned.
void offer_robust_outcomes(const NodeSearch& search, const RobustScanNode& node,
                           std::vector<RobustFeatureOutcome>& outcomes, std::optional<SplitCandidate>& best);

}  // namespace ferrolinde::core
