#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/tree/builder/node_search.hpp"

namespace ferrolinde::core {

// Everything the best-split search of one node needs.
struct SplitSearchInputs {
    const BoosterConfig& config;
    const FeatureMatrix& matrix;
    std::span<const double> targets;
    std::span<const double> weights;
    std::span<const RowIndex> rows;
    const SplitCaches& caches;
    // Histogram handed down by the parent's split, laid out with the caches' bins.
    const NodeHistogram* histogram = nullptr;
    bool children_may_split = false;
    std::vector<double>* leaf_values = nullptr;
    std::span<const std::uint64_t> path;
    // Packed statistics of the fit's weights; used only while the node's weights are the fit's.
    RowStatistics row_statistics = {};
    // The node's target-rank and feature orders, handed down by the parent under a robust loss.
    const RobustOrders* orders = nullptr;
    const QuantileLeaves* quantile_leaves = nullptr;
};

// Runs the configured split families in order and returns the best candidate under the offer
// rule; the search stops after a family once the best gain has reached the parent loss.
std::optional<SplitCandidate> find_best_split(const SplitSearchInputs& inputs);

}  // namespace ferrolinde::core
