#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/booster/config.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/builder/gain.hpp"
#include "core/tree/builder/split_records.hpp"

namespace ferrolinde::core {

struct RobustScanNode;

// The read-only inputs every split family receives for one node.
struct NodeSearch {
    const BoosterConfig& config;
    const FeatureMatrix& matrix;
    std::span<const double> targets;
    // The node's weights, indexed by training row.
    std::span<const double> weights;
    std::span<const RowIndex> rows;
    const SplitCaches& caches;
    // Sorted feature keys used above the node (kept only under interaction constraints).
    std::span<const std::uint64_t> path;
    double parent_loss = 0.0;
    // Every training row's (w, w*y, w*y*y) for these weights, or empty.
    RowStatistics row_statistics = {};
    // The node's target ranks for the robust-loss scans, when the search prepared them.
    const RobustScanNode* robust = nullptr;
    // The orders the parent handed down, when it did.
    const RobustOrders* orders = nullptr;
    // Where leaves come from when they are not the targets' constant (the booster's quantile loss).
    const QuantileLeaves* quantile_leaves = nullptr;

    SampleView sample() const noexcept { return SampleView{targets, weights, rows, false}; }
};

// Whether the configuration asks for fuzzy routing.
inline bool fuzzy_in_force(const BoosterConfig& config) noexcept {
    return config.fuzzy && config.fuzzy_bandwidth > 0.0;
}

// The plain squared-error case in which the families score from running sums.
inline bool closed_form_gate(const BoosterConfig& config) noexcept {
    return is_squared_error_loss(config.loss) && !fuzzy_in_force(config) &&
           config.monotonic_constraints.empty() && !config.graph_split_regularization;
}

}  // namespace ferrolinde::core
