#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/tree/builder/node_search.hpp"
#include "core/tree/builder/periodic_phases.hpp"

// Periodic-interval splits on cyclic dense features and one-id membership splits on sparse-set
// columns and on dense columns holding whole-number ids.
namespace ferrolinde::core {

// The period in force for a feature at this node, or none when the feature is not eligible.
std::optional<double> periodic_feature_period(const NodeSearch& search, std::size_t feature,
                                              double splitter_period);

std::optional<std::pair<std::size_t, SplitCandidate>> best_periodic_interval_split(
    const NodeSearch& search, std::size_t feature, double splitter_period);
std::optional<std::pair<std::size_t, SplitCandidate>> best_periodic_interval_split_l2(
    const NodeSearch& search, std::size_t feature, double splitter_period);

std::optional<std::pair<std::size_t, SplitCandidate>> best_sparse_list_split(const NodeSearch& search,
                                                                              std::size_t column);
std::optional<std::pair<std::size_t, SplitCandidate>> best_sparse_list_split_l2(const NodeSearch& search,
                                                                                 std::size_t column,
                                                                                 const BinStats& totals);
std::optional<std::pair<std::size_t, SplitCandidate>> best_dense_id_split(const NodeSearch& search,
                                                                          std::size_t feature);
std::optional<std::pair<std::size_t, SplitCandidate>> best_dense_id_split_l2(const NodeSearch& search,
                                                                             std::size_t feature,
                                                                             const BinStats& totals);

// The id a dense value carries: a non-negative whole number (saturating conversion round-trips).
std::optional<std::uint64_t> dense_value_id(double value) noexcept;

// Candidate from a left side's statistics and the node totals; none below min_samples_leaf.
std::optional<SplitCandidate> candidate_from_l2_stats(const BoosterConfig& config, const BinStats& left,
                                                      const BinStats& totals, Split split);

void search_periodic_splits(const NodeSearch& search, double period, std::optional<SplitCandidate>& best);
void search_sparse_set_splits(const NodeSearch& search, std::optional<SplitCandidate>& best);

}  // namespace ferrolinde::core
