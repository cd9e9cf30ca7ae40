#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/builder/node_search.hpp"

// The evaluated single-feature scans (every distinct-value boundary of the Axis family, every
// threshold of the AxisHistogram family) under the L1, Quantile and Huber losses, in
// O(n log n) per feature instead of one O(n) evaluation per boundary.
//
// The general scan scores each boundary with `evaluate_split`, whose node losses are sums in row
// order: their rounding cannot be reproduced by any incremental structure. This scan therefore
// estimates every boundary's gain from an order-statistic tree over the node's target ranks,
// together with a rigorous bound on how far the general scan's floating-point gain can lie from
// the estimate. The keep rule (a later boundary wins only with more than 1e-12 more gain) is run
// on those intervals; wherever an interval cannot decide a comparison, both boundaries are scored
// by `evaluate_split` itself. The winner is always produced by `evaluate_split`, so the chosen
// split, its rows and its gain are the general scan's, bit for bit.
//
// Two node kinds need no bound at all, because the estimate is the general scan's value exactly:
// targets and weights on a common dyadic grid small enough that every sum is exact (integer
// targets, unit weights), and two-valued targets with unit weights (every Quantile fit: its
// residual targets are alpha and alpha - 1), whose loss is a count of one repeated term. Those are
// also the nodes whose boundaries tie most often.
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

// The node state, or null when the node's weights or targets are outside what the estimates
// cover (weights must be non-negative integers with a sum below 2^52, targets finite); the caller
// then runs the general scans.
RobustScanNodePtr prepare_robust_scan(const NodeSearch& search);

// A feature's result, or nothing when the scan cannot serve the feature (a node row without a
// finite value or a bin code); the caller then runs the general scan.
using RobustScanResult = std::optional<std::optional<SplitCandidate>>;

// Same result as the general evaluated exact scan of one eligible feature with a presorted order.
RobustScanResult robust_exact_axis_candidate(const NodeSearch& search, const RobustScanNode& node,
                                             std::size_t feature, std::span<const std::uint8_t> mask);

// Same result as the general threshold-list scan of one eligible feature; `thresholds` (ascending)
// are the ones that scan would try, `codes` the feature's prepared bin codes when the thresholds
// are its prepared edges, else empty.
RobustScanResult robust_threshold_axis_candidate(const NodeSearch& search, const RobustScanNode& node,
                                                 std::size_t feature, std::span<const double> thresholds,
                                                 std::span<const std::uint16_t> codes);

}  // namespace ferrolinde::core
