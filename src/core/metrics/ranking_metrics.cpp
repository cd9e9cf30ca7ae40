/*
 * Computes NDCG, MAP and MRR of scores against graded relevance targets, each averaged over query
 * groups given as consecutive row counts. Group sizes become half-open row ranges, and within each
 * group the rows are ordered by descending score; each metric is read from that order. The
 * single-metric functions sort and compute afresh on every call. prepare_ranking_metric_targets
 * builds the target-only tables once (gains, position discounts, ideal DCGs, relevant counts), so
 * the prepared ranking_metrics only has to sort by score, optionally starting from the previous
 * call's orders. Groups run in parallel, but every mean sums its group values serially in group
 * order.
 */
#include "core/metrics/ranking_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/objectives/ranking.hpp"
#include "core/objectives/ranking_order.hpp"

namespace ferrolinde::core {

namespace {

// Rejects an empty target list or any NaN or infinite target, and does so before any group check.
void check_targets(std::span<const double> targets) {
    if (targets.empty()) throw_invalid_input("ranking targets must not be empty");
    for (double target : targets) {
        if (!std::isfinite(target)) throw_invalid_input("ranking targets must be finite");
    }
}

// Compares lengths only; score finiteness is a separate check for the callers that need it.
void check_score_count(std::span<const double> targets, std::span<const double> scores) {
    if (scores.size() != targets.size()) {
        throw_invalid_input("ranking scores length must match target length");
    }
}

// Turns counts into consecutive half-open ranges, so sizes {3, 2} give [0, 3) and [3, 5).
// Validation runs first, so every size is positive and the sizes sum to `rows`, which keeps each
// cast and each end within the row count.
std::vector<GroupRange> group_ranges(std::span<const std::uint64_t> group_sizes, std::size_t rows) {
    validate_group_sizes(group_sizes, rows);
    std::vector<GroupRange> ranges;
    ranges.reserve(group_sizes.size());
    std::size_t start = 0;
    for (std::uint64_t size : group_sizes) {
        ranges.push_back({start, start + static_cast<std::size_t>(size)});
        start += static_cast<std::size_t>(size);
    }
    return ranges;
}

// Checks shared by the three single metrics, then the group ranges.
std::vector<GroupRange> checked_ranges(std::span<const double> targets, std::span<const double> scores,
                                       std::span<const std::uint64_t> group_sizes) {
    check_targets(targets);
    check_score_count(targets, scores);
    return group_ranges(group_sizes, targets.size());
}

void check_finite_scores(std::span<const double> scores) {
    for (double score : scores) {
        if (!std::isfinite(score)) throw_invalid_input("ranking scores must be finite");
    }
}

// Only strictly positive targets count as relevant; a target of 0 does not.
std::size_t relevant_rows(std::span<const double> targets, const GroupRange& range) {
    std::size_t relevant = 0;
    for (std::size_t row = range.start; row < range.end; ++row) relevant += targets[row] > 0.0;
    return relevant;
}

// Average precision of a group in `order` with `relevant` relevant rows (0 without any).
double average_precision(std::span<const double> targets, const std::vector<std::size_t>& order,
                         std::size_t relevant) {
    if (relevant == 0) return 0.0;
    double hits = 0.0;
    double precision_sum = 0.0;
    // Each relevant row at 1-based position p adds hits/p. With relevant rows at positions 1 and 3
    // and relevant = 2, the sum is 1/1 + 2/3, which gives (5/3)/2 = 5/6. Because `order` covers
    // the whole group, every one of the `relevant` rows is met.
    for (std::size_t position = 0; position < order.size(); ++position) {
        if (targets[order[position]] > 0.0) {
            hits += 1.0;
            precision_sum += hits / static_cast<double>(position + 1);
        }
    }
    return precision_sum / static_cast<double>(relevant);
}

// Reciprocal of the first relevant row's position in `order` (0 without any).
double reciprocal_rank(std::span<const double> targets, const std::vector<std::size_t>& order) {
    for (std::size_t position = 0; position < order.size(); ++position) {
        // Stops at the first relevant row, so a first hit at index 2 gives 1/3.
        if (targets[order[position]] > 0.0) return 1.0 / static_cast<double>(position + 1);
    }
    return 0.0;
}

// discounted_gain from the prepared gains and discounts: the same products, summed in order.
double dcg_in_order(const RankingMetricTargets& prepared, const std::vector<std::size_t>& order,
                    std::size_t positions) {
    // Starting from -0.0 keeps the first product exactly, because -0.0 + x is x for every x. With
    // zero positions the sum stays -0.0, which the callers' idcg > 0.0 tests treat as no gain.
    // `positions` must not exceed order.size() or discounts.size().
    double sum = -0.0;
    for (std::size_t position = 0; position < positions; ++position) {
        sum += prepared.discounts[position] * prepared.gains[order[position]];
    }
    return sum;
}

// Computes the same sum straight from the targets through ranking_gain and discounted_gain.
// `positions` may be smaller than the group, which is how the NDCG cutoff is applied.
double dcg_in_order(std::span<const double> targets, const std::vector<std::size_t>& order,
                    std::size_t positions) {
    double sum = -0.0;
    for (std::size_t position = 0; position < positions; ++position) {
        sum += discounted_gain(position, ranking_gain(targets[order[position]]));
    }
    return sum;
}

// One value per group, the groups computed in parallel; the values come back in group order, so
// the mean over them sums exactly as a serial pass would.
template <class PerGroup>
std::vector<double> per_group_values(const std::vector<GroupRange>& ranges, PerGroup&& per_group) {
    constexpr std::size_t group_grain = 64;
    return base::parallel_map<double>(ranges.size(), group_grain,
                                      [&](std::size_t group) { return per_group(ranges[group]); });
}

double mean_over(const std::vector<double>& per_group) {
    // Returns 0 instead of dividing by zero when there are no groups.
    if (per_group.empty()) return 0.0;
    double sum = 0.0;
    for (double value : per_group) sum += value;
    return sum / static_cast<double>(per_group.size());
}

}  // namespace

// Every size must be at least 1 and the sum must equal row_count exactly. Sizes {3, 2} pass for 5
// rows; for 6 rows they fail with "sum to 5, but there are 6 rows".
void validate_group_sizes(std::span<const std::uint64_t> group_sizes, std::size_t row_count) {
    if (group_sizes.empty()) throw_invalid_input("ranking groups must not be empty");
    std::uint64_t sum = 0;
    bool overflow = false;
    for (std::uint64_t size : group_sizes) {
        if (size == 0) throw_invalid_input("ranking group sizes must be positive");
        // The builtin stores the wrapped sum and reports the wrap; once any addition wraps, the
        // flag stays set.
        overflow = overflow || __builtin_add_overflow(sum, size, &sum);
    }
    // A sum that wraps past 2^64 can never equal the row count; report it saturated.
    if (overflow) sum = UINT64_MAX;
    if (overflow || sum != row_count) {
        throw_invalid_input(
            fmt::format("ranking group sizes sum to {}, but there are {} rows", sum, row_count));
    }
}

void validate_ranking_targets(std::span<const double> targets) {
    check_targets(targets);
    check_ranking_gains(targets);
}

// Targets and scores are checked here before preparing, so bad scores are reported ahead of any
// group-size or gain error.
RankingMetricValues ranking_metrics(std::span<const double> targets, std::span<const double> scores,
                                    std::span<const std::uint64_t> group_sizes) {
    check_targets(targets);
    check_score_count(targets, scores);
    check_finite_scores(scores);
    return ranking_metrics(prepare_ranking_metric_targets(targets, group_sizes), targets, scores);
}

RankingMetricTargets prepare_ranking_metric_targets(std::span<const double> targets,
                                                    std::span<const std::uint64_t> group_sizes) {
    check_targets(targets);
    RankingMetricTargets prepared;
    prepared.ranges = group_ranges(group_sizes, targets.size());
    check_ranking_gains(targets);
    prepared.gains.resize(targets.size());
    for (std::size_t row = 0; row < targets.size(); ++row) prepared.gains[row] = ranking_gain(targets[row]);
    // The discount table needs only as many positions as the largest group has rows.
    std::size_t largest = 0;
    for (const GroupRange& range : prepared.ranges) largest = std::max(largest, range.end - range.start);
    // discounted_gain's own factor, so a sum of discounts[p] * gain has its bits.
    prepared.discounts.resize(largest);
    for (std::size_t position = 0; position < largest; ++position) {
        // Position 0 gets 1/log2(2) = 1, position 1 gets 1/log2(3) ≈ 0.631, and position 2 gets
        // 1/2.
        prepared.discounts[position] = 1.0 / std::log2(static_cast<double>(position) + 2.0);
    }
    prepared.ideal_dcgs.resize(prepared.ranges.size());
    prepared.relevant.resize(prepared.ranges.size());
    // One buffer is reused across groups. rows_by_value_descending refills it with the group's
    // rows sorted by target, which is the ideal ranking, so its DCG over the full group is the
    // ideal DCG.
    std::vector<std::size_t> order;
    for (std::size_t group = 0; group < prepared.ranges.size(); ++group) {
        const GroupRange& range = prepared.ranges[group];
        rows_by_value_descending(targets, range.start, range.end, order);
        prepared.ideal_dcgs[group] = dcg_in_order(prepared, order, order.size());
        prepared.relevant[group] = relevant_rows(targets, range);
    }
    return prepared;
}

RankingMetricValues ranking_metrics(const RankingMetricTargets& prepared, std::span<const double> targets,
                                    std::span<const double> scores, std::vector<std::size_t>* score_orders) {
    check_score_count(targets, scores);
    check_finite_scores(scores);
    // gains is sized from the targets at preparation time, so a length mismatch shows the tables
    // were built from other data.
    FL_ENSURE(prepared.gains.size() == targets.size(), "ranking metric targets prepared for other targets");
    // Orders left from earlier scores of the same rows are where each group's sort starts.
    const bool earlier_orders = score_orders != nullptr && score_orders->size() == targets.size();
    // Resizing before the parallel loop gives each group a fixed slice [start, end) to write, so
    // threads never share rows and the vector never reallocates mid-write. A vector of any other
    // length is not used as a starting point; its old contents are replaced.
    if (score_orders != nullptr) score_orders->resize(targets.size());
    const std::vector<GroupRange>& ranges = prepared.ranges;
    // The three metrics of a group share one ordering by score; each value is computed exactly as
    // its single metric computes it, and each mean sums the groups in order.
    struct GroupValues {
        double ndcg = 0.0;
        double map = 0.0;
        double mrr = 0.0;
    };
    std::vector<GroupValues> per_group(ranges.size());
    constexpr std::size_t group_grain = 64;
    base::parallel_for(ranges.size(), group_grain, [&](std::size_t group_begin, std::size_t group_end) {
        std::vector<std::size_t> order;
        for (std::size_t group = group_begin; group < group_end; ++group) {
            const GroupRange& range = ranges[group];
            if (earlier_orders) {
                // Takes the group's earlier order, whose row indices lie in [start, end), and
                // re-sorts it by the new scores.
                order.assign(score_orders->begin() + range.start, score_orders->begin() + range.end);
                reorder_rows_by_value_descending(scores, order);
            } else {
                rows_by_value_descending(scores, range.start, range.end, order);
            }
            if (score_orders != nullptr) std::copy(order.begin(), order.end(), score_orders->begin() + range.start);
            GroupValues& values = per_group[group];
            const double dcg = dcg_in_order(prepared, order, order.size());
            const double idcg = prepared.ideal_dcgs[group];
            // A group whose ideal DCG is not positive, such as one where every target is 0, scores
            // 0 instead of dividing by zero.
            values.ndcg = idcg > 0.0 ? dcg / idcg : 0.0;
            values.map = average_precision(targets, order, prepared.relevant[group]);
            values.mrr = reciprocal_rank(targets, order);
        }
    });
    // Copying one metric at a time into `column` lets each mean go through mean_over and sum in
    // group order, as the single-metric functions do.
    std::vector<double> column(per_group.size());
    RankingMetricValues values;
    for (std::size_t group = 0; group < per_group.size(); ++group) column[group] = per_group[group].ndcg;
    values.ndcg = mean_over(column);
    for (std::size_t group = 0; group < per_group.size(); ++group) column[group] = per_group[group].map;
    values.map = mean_over(column);
    for (std::size_t group = 0; group < per_group.size(); ++group) column[group] = per_group[group].mrr;
    values.mrr = mean_over(column);
    return values;
}

double ranking_ndcg(std::span<const double> targets, std::span<const double> scores,
                    std::span<const std::uint64_t> group_sizes, std::optional<std::size_t> cutoff) {
    const auto ranges = checked_ranges(targets, scores, group_sizes);
    // Gains are checked after the ranges, so group errors are reported first.
    check_ranking_gains(targets);
    const auto per_group = per_group_values(ranges, [&](const GroupRange& range) {
        std::size_t positions = range.end - range.start;
        // The cutoff limits both DCG and ideal DCG to the top positions, so a 5-row group with
        // cutoff 3 sums 3 positions. A cutoff of 0 leaves both sums at -0.0, and the group scores
        // 0.
        if (cutoff && *cutoff < positions) positions = *cutoff;
        const double dcg = dcg_in_order(targets, rows_by_value_descending(scores, range.start, range.end), positions);
        const double idcg = dcg_in_order(targets, rows_by_value_descending(targets, range.start, range.end), positions);
        return idcg > 0.0 ? dcg / idcg : 0.0;
    });
    return mean_over(per_group);
}

double mean_average_precision(std::span<const double> targets, std::span<const double> scores,
                              std::span<const std::uint64_t> group_sizes) {
    const auto ranges = checked_ranges(targets, scores, group_sizes);
    const auto per_group = per_group_values(ranges, [&](const GroupRange& range) {
        const std::size_t relevant = relevant_rows(targets, range);
        // Skips the sort for groups with no relevant row; the value is the 0 that
        // average_precision would return for them.
        if (relevant == 0) return 0.0;
        return average_precision(targets, rows_by_value_descending(scores, range.start, range.end), relevant);
    });
    return mean_over(per_group);
}

double mean_reciprocal_rank(std::span<const double> targets, std::span<const double> scores,
                            std::span<const std::uint64_t> group_sizes) {
    const auto ranges = checked_ranges(targets, scores, group_sizes);
    const auto per_group = per_group_values(ranges, [&](const GroupRange& range) {
        return reciprocal_rank(targets, rows_by_value_descending(scores, range.start, range.end));
    });
    return mean_over(per_group);
}

}  // namespace ferrolinde::core
