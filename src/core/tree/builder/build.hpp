#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/builder/leaf_constraints.hpp"

namespace ferrolinde::core {

// What every node of one tree shares.
struct TreeGrowth {
    const BoosterConfig& config;
    const FeatureMatrix& matrix;
    std::span<const double> targets;
    std::span<const double> fit_weights;
    const SplitCaches& caches;
    // Per-row leaf values (fit_tree_with_leaf_values only); each row is written by the one leaf
    // that holds it, so subtrees never write the same entry.
    std::vector<double>* leaf_values = nullptr;
    // Each training row's (w, w*y, w*y*y) under the fit's weights, when histograms are searched.
    RowStatistics row_statistics = {};
    // Leaves from the residuals instead of the targets (the booster's quantile loss).
    const QuantileLeaves* quantile_leaves = nullptr;
};

// What a node receives from its parent.
struct NodeInputs {
    std::vector<RowIndex> rows;
    // Weights indexed by training row: the fit's or an ancestor's (which outlive this node), or
    // the node's own after a fuzzy split, held in `own_weights`.
    std::span<const double> weights;
    std::unique_ptr<std::vector<double>> own_weights;
    std::uint64_t depth = 0;
    MonotoneBounds bounds;
    std::vector<std::uint64_t> path;
    std::optional<NodeHistogram> histogram;
    std::optional<BinStats> summary;
    // Handed down by the parent under a robust loss.
    std::unique_ptr<RobustOrders> orders;
};

// Grows the subtree of one node: a leaf when it stops, otherwise the best split with its two
// subtrees built as a fork-join pair.
Node build_node(const TreeGrowth& growth, NodeInputs node);

}  // namespace ferrolinde::core
