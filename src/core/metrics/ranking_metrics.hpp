#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

double ranking_ndcg(std::span<const double> targets, std::span<const double> scores,
                    std::span<const std::uint64_t> group_sizes, std::optional<std::size_t> cutoff);
double mean_average_precision(std::span<const double> targets, std::span<const double> scores,
                              std::span<const std::uint64_t> group_sizes);
double mean_reciprocal_rank(std::span<const double> targets, std::span<const double> scores,
                            std::span<const std::uint64_t> group_sizes);

}  // namespace ferrolinde::core
