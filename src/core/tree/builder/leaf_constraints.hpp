#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tree/builder/node_search.hpp"

// Leaves, the general evaluation of one proposed split, and the rules restricting which splits a
// node may take (interaction groups, monotone directions and bounds).
namespace ferrolinde::core {

struct MonotoneBounds {
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
};

// Stops the fit when lower > upper or either is NaN.
void check_bounds(const MonotoneBounds& bounds);

// May the keys be used below a node whose path is `path`? True without constraint groups, and
// when some non-empty group holds every key of path + keys.
bool interaction_allows(const BoosterConfig& config, std::span<const std::uint64_t> path,
                        std::span<const std::uint64_t> keys);
bool interaction_allows(const BoosterConfig& config, std::span<const std::uint64_t> path,
                        std::uint64_t key);

// Sum of the first binned feature's block of a node histogram, when the histogram holds it.
std::optional<BinStats> histogram_summary(const SplitCaches& caches,
                                          const NodeHistogram* histogram);

// The leaf of a stopped node: a constant (clamped to the bounds) or a linear model, with every
// node row's value written to `leaf_values` when given. With `quantile_leaves` the constant is the
// residuals' weighted alpha-quantile and its training loss their pinball loss around it.
Node make_leaf(const BoosterConfig& config, const FeatureMatrix& matrix, const SampleView& sample,
               const std::optional<BinStats>& summary, const NodeHistogram* histogram,
               const SplitCaches& caches, const MonotoneBounds& bounds,
               std::vector<double>* leaf_values, const QuantileLeaves* quantile_leaves = nullptr);

// Scores one proposed split over the node's rows: fuzzy wrapping, routing, minimum leaf size,
// monotone direction, gain and graph split penalty. None when the split is not admissible.
std::optional<SplitCandidate> evaluate_split(const NodeSearch& search, Split split);

// Bounds of the two children: a chosen Axis split on a monotone feature splits the range at the
// clamped midpoint of the two side values; any other split passes the bounds on.
std::pair<MonotoneBounds, MonotoneBounds> child_bounds(const BoosterConfig& config,
                                                       const Split& split,
                                                       const SampleView& left,
                                                       const SampleView& right,
                                                       const MonotoneBounds& bounds,
                                                       const QuantileLeaves* quantile_leaves = nullptr);

// Feature keys a split uses (a sparse-set column j has the key cols + j).
std::vector<std::uint64_t> split_feature_keys(const Split& split, std::uint64_t dense_cols);

}  // namespace ferrolinde::core
