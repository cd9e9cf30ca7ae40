#pragma once

#include <span>
#include <vector>

#include "core/booster/config.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/builder/gain.hpp"
#include "core/tree/builder/split_records.hpp"
#include "core/tree/node.hpp"

// The tree builder's entry points for the boosting fits: per-fit caches, one tree per round, and
// the update of the raw predictions with a new tree.
namespace ferrolinde::core {

// Presorted orders (for Auto / Axis entries) and prebinned codes (for the first AxisHistogram
// entry's clamped bin count), built once per fit and shared by every tree.
SplitCaches prepare_split_caches(const FeatureMatrix& matrix, std::span<const SplitterKind> splitters);

// Grows one tree on the per-row targets with the per-row weights (one of each per matrix row).
// With `quantile_leaves` the splits are still chosen on the targets and every constant leaf is
// the weighted quantile of its rows' residuals.
Tree fit_tree(const BoosterConfig& config, const FeatureMatrix& matrix, std::span<const double> targets,
              std::span<const double> weights, const SplitCaches& caches,
              const QuantileLeaves* quantile_leaves = nullptr);

struct TreeWithLeafValues {
    Tree tree;
    // The clamped constant of the leaf holding each training row (0.0 for a row no leaf holds).
    std::vector<double> leaf_values;
};

// fit_tree that also returns every training row's leaf value, so the fit can update its
// predictions without walking the tree.
TreeWithLeafValues fit_tree_with_leaf_values(const BoosterConfig& config, const FeatureMatrix& matrix,
                                             std::span<const double> targets, std::span<const double> weights,
                                             const SplitCaches& caches,
                                             const QuantileLeaves* quantile_leaves = nullptr);

// The tree's value for every matrix row, by walking the tree.
std::vector<double> tree_row_values(const FeatureMatrix& matrix, const Tree& tree);

}  // namespace ferrolinde::core
