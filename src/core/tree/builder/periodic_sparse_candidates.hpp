#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/tree/builder/node_search.hpp"

// Periodic-interval splits on cyclic dense features and one-id membership splits on sparse-set
// columns and on dense columns holding whole-number ids.
namespace ferrolinde::core {

// A feature with more distinct phases than this is searched on this many phase groups of
// near-equal size (consecutive distinct phases merged), so the interval search stays quadratic
// in a bounded number instead of cubic in the distinct values. The general path re-routes every
// node row per interval, hence its smaller bound.
inline constexpr std::size_t kMaxPhaseGroupsGeneral = 32;
inline constexpr std::size_t kMaxPhaseGroupsStatistics = 256;

// fmod(value, period), plus |period| when negative.
double periodic_phase(double value, double period) noexcept;

// The period in force for a feature at this node, or none when the feature is not eligible.
std::optional<double> periodic_feature_period(const NodeSearch& search, std::size_t feature,
                                              double splitter_period);

// Candidate interval ends of a feature: starts are the groups' first phases followed by the
// circular midpoints of the gaps, ends the groups' last phases followed by the same midpoints.
// With one distinct phase per group both lists are the distinct phases and midpoints.
struct PhaseBoundaries {
    std::vector<double> starts;
    std::vector<double> ends;
    std::size_t groups = 0;
    bool merged = false;
};

// Groups sorted phases (within 1e-12 of a group's first phase joins it): the [first, last)
// positions of each group in `sorted_phases`.
std::vector<std::pair<std::size_t, std::size_t>> exact_phase_groups(const std::vector<double>& sorted_phases);
// Merges consecutive groups into at most `max_groups` of near-equal size.
std::vector<std::pair<std::size_t, std::size_t>> merge_phase_groups(
    const std::vector<std::pair<std::size_t, std::size_t>>& groups, std::size_t max_groups);
// Both steps; `merged` tells whether the second one changed anything.
std::vector<std::pair<std::size_t, std::size_t>> group_phases(const std::vector<double>& sorted_phases,
                                                              std::size_t max_groups, bool& merged);

// After a search on merged groups, moves the winner's start, then its end, to the best boundary
// between distinct phases nearby: each round tries `parts_per_round` evenly spaced boundaries of
// a window of distinct phases and narrows the window around the best, so the work stays
// logarithmic in the number of distinct phases. `offer` scores an interval and keeps it when it
// wins; `current` returns the interval kept.
void refine_periodic_interval(const PhaseBoundaries& exact, double period, std::size_t parts_per_round,
                              const std::function<void(double, double)>& offer,
                              const std::function<std::pair<double, double>()>& current);

PhaseBoundaries phase_boundaries(const std::vector<double>& sorted_phases,
                                 const std::vector<std::pair<std::size_t, std::size_t>>& groups, double period,
                                 bool merged);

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
