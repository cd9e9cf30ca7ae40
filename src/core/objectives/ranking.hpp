#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/objectives/objective.hpp"

namespace ferrolinde::core {

// Half-open row range [start, end) of one query group.
struct GroupRange {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const GroupRange&, const GroupRange&) = default;
};

// Consecutive ranges of the given sizes; absent sizes give one range over every row. Throws
// CoreError::InvalidInput for a zero size, sizes running past the rows, or a short total.
std::vector<GroupRange> ranking_group_ranges(OptionalGroups group_sizes, std::size_t row_count);

// DCG of rows start..end-1 ordered by `values` (highest first), over the first
// min(end - start, cutoff) positions.
double ideal_dcg(std::span<const double> values, std::size_t start, std::size_t end,
                 std::optional<std::size_t> cutoff);

// Mean NDCG of the raw scores over the groups (0 for a group without positive gain).
double mean_group_ndcg(std::span<const double> targets, std::span<const double> raw,
                       OptionalGroups group_sizes);

// One (gradient, hessian) per row from every pair of rows of one group with different targets.
// `lambdarank` weights each pair by its NDCG change. `pair_probabilities`, when given, supplies
// the probability that the less relevant row is scored above the other, one per pair in the
// enumeration order (groups in order, i ascending, j ascending over the whole group).
std::vector<GradientPair> ranking_pair_gradients(std::span<const double> targets,
                                                 std::span<const double> raw,
                                                 OptionalWeights weights, OptionalGroups group_sizes,
                                                 bool lambdarank,
                                                 std::optional<std::span<const double>> pair_probabilities);

// What the pair gradients need of the targets alone: the group ranges, each row's gain, each
// group's ideal DCG (lambdarank only) and the discount of every position. The targets do not
// change between boosting rounds, so a fit summarises them once instead of re-sorting every
// group's targets in every round.
struct RankingTargetSummary {
    std::vector<GroupRange> ranges;
    std::vector<double> gains;
    std::vector<double> ideal_dcgs;
    std::vector<double> discounts;
    // Each group's rows (group-local) in ascending target order, equal targets in row order, at
    // the group's own positions.
    std::vector<std::size_t> target_order;
};

// Checks the raw-prediction-independent inputs as `ranking_pair_gradients` does (group sizes) and
// summarises validated targets.
RankingTargetSummary summarize_ranking_targets(std::span<const double> targets, OptionalGroups group_sizes,
                                               bool lambdarank);

// `ranking_pair_gradients` of validated targets without pair probabilities, from their summary:
// the same values to the bit. `score_orders`, when given, holds every group's rows in the ranking
// order of `raw` at the group's own positions (what `ranking_metrics` hands out for the same
// scores), and LambdaRank takes its rank positions from it instead of sorting again.
std::vector<GradientPair> ranking_pair_gradients(const RankingTargetSummary& summary, std::span<const double> targets,
                                                 std::span<const double> raw, OptionalWeights weights,
                                                 bool lambdarank, std::span<const std::size_t> score_orders = {});

}  // namespace ferrolinde::core
