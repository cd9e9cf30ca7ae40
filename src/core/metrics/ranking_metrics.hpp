#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/objectives/ranking.hpp"

namespace ferrolinde::core {

// NDCG, MAP and MRR of scores against relevance targets, each the mean over the query groups.
struct RankingMetricValues {
    double ndcg = 0.0;
    double map = 0.0;
    double mrr = 0.0;
    friend bool operator==(const RankingMetricValues&, const RankingMetricValues&) = default;
};

// Every function throws CoreError::InvalidInput with its fixed text.

// Group sizes must be non-empty, positive, and sum to the row count.
void validate_group_sizes(std::span<const std::uint64_t> group_sizes, std::size_t row_count);

// Non-empty, finite targets whose gain 2^target - 1 is finite.
void validate_ranking_targets(std::span<const double> targets);

RankingMetricValues ranking_metrics(std::span<const double> targets, std::span<const double> scores,
                                    std::span<const std::uint64_t> group_sizes);

// What the three metrics need of the targets alone: group ranges, every row's gain, the discount
// of every position, each group's ideal DCG and count of relevant rows. A fit scores the same
// targets in every round, so it prepares them once.
struct RankingMetricTargets {
    std::vector<GroupRange> ranges;
    std::vector<double> gains;
    std::vector<double> discounts;
    std::vector<double> ideal_dcgs;
    std::vector<std::size_t> relevant;
};

// Checks targets and group sizes as `ranking_metrics` does.
RankingMetricTargets prepare_ranking_metric_targets(std::span<const double> targets,
                                                    std::span<const std::uint64_t> group_sizes);

// `ranking_metrics` of prepared targets (the ones `prepared` was made from): the same values to
// the bit. `score_orders`, when given, receives every group's rows in ranking order of `scores`
// at the group's own positions. When it already holds such orders (of earlier scores of the same
// rows and groups), each group's sort starts from them: the same result, sooner when the scores
// moved little.
RankingMetricValues ranking_metrics(const RankingMetricTargets& prepared, std::span<const double> targets,
                                    std::span<const double> scores, std::vector<std::size_t>* score_orders = nullptr);

double ranking_ndcg(std::span<const double> targets, std::span<const double> scores,
                    std::span<const std::uint64_t> group_sizes, std::optional<std::size_t> cutoff);
double mean_average_precision(std::span<const double> targets, std::span<const double> scores,
                              std::span<const std::uint64_t> group_sizes);
double mean_reciprocal_rank(std::span<const double> targets, std::span<const double> scores,
                            std::span<const std::uint64_t> group_sizes);

}  // namespace ferrolinde::core
