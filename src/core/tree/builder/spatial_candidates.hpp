#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/tree/builder/helpers.hpp"
#include "core/tree/builder/node_search.hpp"

// Two-dimensional splits of a feature pair: lines along three fixed directions (Diagonal2D) and
// circles around data-driven centres (Gaussian2D).
namespace ferrolinde::core {

struct Center {
    double x = 0.0;
    double y = 0.0;
};

// Weighted centroid of the rows in the plane of the pair; none without positive weight.
std::optional<Center> weighted_centroid(const FeatureMatrix& matrix, std::uint64_t x_feature,
                                        std::uint64_t y_feature, std::span<const double> weights,
                                        std::span<const RowIndex> rows);

// Up to three centres: the centroid of the node, then of its rows with targets at or above the
// weighted mean, then of those below (each group needing min_samples_leaf rows).
std::vector<Center> gaussian_centers(const FeatureMatrix& matrix, std::uint64_t x_feature,
                                     std::uint64_t y_feature, std::span<const double> targets,
                                     std::span<const double> weights, std::span<const RowIndex> rows,
                                     std::uint64_t min_samples_leaf);

std::optional<SplitCandidate> best_diagonal_split(const NodeSearch& search, std::uint64_t x_feature,
                                                  std::uint64_t y_feature, int direction);
std::optional<PairResult> best_diagonal_split_l2(const NodeSearch& search, std::uint64_t x_feature,
                                                 std::uint64_t y_feature, int direction);
std::optional<SplitCandidate> best_gaussian_split(const NodeSearch& search, std::uint64_t x_feature,
                                                  std::uint64_t y_feature);
std::optional<PairResult> best_gaussian_split_l2(const NodeSearch& search, std::uint64_t x_feature,
                                                 std::uint64_t y_feature);

void search_diagonal_splits(const NodeSearch& search, std::optional<SplitCandidate>& best);
void search_gaussian_splits(const NodeSearch& search, std::optional<SplitCandidate>& best);

}  // namespace ferrolinde::core
