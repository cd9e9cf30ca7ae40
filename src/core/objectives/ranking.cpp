#include "core/objectives/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/objectives/objective_support.hpp"
#include "core/objectives/ranking_order.hpp"

namespace ferrolinde::core {

namespace {

using objective_detail::check_finite_targets;
using objective_detail::check_raw_predictions;
using objective_detail::check_weights;

// ranking_pair_gradients without the target checks, for callers that validated the targets.
std::vector<GradientPair> pair_gradients_of_checked_targets(
    std::span<const double> targets, std::span<const double> raw, OptionalWeights weights,
    OptionalGroups group_sizes, bool lambdarank, std::optional<std::span<const double>> pair_probabilities);

std::vector<GradientPair> pair_gradients_of_summary(const RankingTargetSummary& summary,
                                                    std::span<const double> targets, std::span<const double> raw,
                                                    OptionalWeights weights, bool lambdarank,
                                                    std::optional<std::span<const double>> pair_probabilities,
                                                    std::span<const std::size_t> score_orders = {});

// Probability that row j is scored above row i, 1 / (1 + e^(s_i - s_j)), in the form whose
// exponent is never positive.
double pair_probability(double score_i, double score_j) noexcept {
    const double d = score_i - score_j;
    if (d <= 0.0) return 1.0 / (std::exp(d) + 1.0);
    const double e = std::exp(-d);
    return e / (e + 1.0);
}

class RankingObjectiveBase : public Objective {
public:
    std::uint8_t kind() const override { return objective_kind_ranking; }
    std::size_t output_dim() const override { return 1; }
    std::uint8_t link() const override { return link_identity; }

    std::vector<double> initial_raw_predictions(std::span<const double> targets,
                                                OptionalWeights weights) const override {
        check_finite_targets(targets);
        check_weights(weights, targets.size());
        return {0.0};
    }

    std::vector<GradientPair> gradients(std::span<const double> targets, std::span<const double> raw,
                                        OptionalWeights weights, OptionalGroups groups) const override {
        return ranking_pair_gradients(targets, raw, weights, groups, lambdarank(), std::nullopt);
    }

    std::vector<GradientPair> gradients_of_checked_targets(std::span<const double> targets,
                                                           std::span<const double> raw, OptionalWeights weights,
                                                           OptionalGroups groups) const override {
        return pair_gradients_of_checked_targets(targets, raw, weights, groups, lambdarank(), std::nullopt);
    }

    NewtonLeaf leaf_value(double gradient_sum, double hessian_sum, double lambda) const override {
        return newton_leaf_value(gradient_sum, hessian_sum, lambda);
    }

    std::vector<double> transform(std::span<const double> raw) const override {
        return {raw.begin(), raw.end()};
    }

    ObjectiveMetric evaluate(std::span<const double> targets, std::span<const double> raw,
                             OptionalGroups groups) const override {
        return {"ndcg", mean_group_ndcg(targets, raw, groups)};
    }

    std::vector<double> negative_gradients(std::span<const double> targets,
                                           std::span<const double> raw, OptionalWeights weights,
                                           OptionalGroups groups) const override {
        return objective_detail::negate_gradients(gradients(targets, raw, weights, groups));
    }

protected:
    virtual bool lambdarank() const = 0;
};

class PairwiseLogit final : public RankingObjectiveBase {
public:
    std::string_view name() const override { return "pairwise_logit"; }

protected:
    bool lambdarank() const override { return false; }
};

class LambdaRank final : public RankingObjectiveBase {
public:
    std::string_view name() const override { return "lambdarank"; }

protected:
    bool lambdarank() const override { return true; }
};

}  // namespace

std::vector<GroupRange> ranking_group_ranges(OptionalGroups group_sizes, std::size_t row_count) {
    if (!group_sizes) return {GroupRange{0, row_count}};
    std::vector<GroupRange> ranges;
    ranges.reserve(group_sizes->size());
    std::size_t start = 0;
    for (std::uint64_t size : *group_sizes) {
        if (size == 0) throw_invalid_input("ranking groups must be positive sizes");
        if (size > row_count - start) throw_invalid_input("ranking group sizes exceed target length");
        const std::size_t end = start + static_cast<std::size_t>(size);
        ranges.push_back({start, end});
        start = end;
    }
    if (start != row_count) throw_invalid_input("ranking group sizes must sum to target length");
    return ranges;
}

double ideal_dcg(std::span<const double> values, std::size_t start, std::size_t end,
                 std::optional<std::size_t> cutoff) {
    std::size_t k = end - start;
    if (cutoff && *cutoff < k) k = *cutoff;
    const auto order = rows_by_value_descending(values, start, end);
    double sum = -0.0;
    for (std::size_t position = 0; position < k; ++position) {
        sum += discounted_gain(position, ranking_gain(values[order[position]]));
    }
    return sum;
}

double mean_group_ndcg(std::span<const double> targets, std::span<const double> raw,
                       OptionalGroups group_sizes) {
    check_finite_targets(targets);
    check_ranking_gains(targets);
    check_raw_predictions(raw, targets.size(), 1);
    const auto ranges = ranking_group_ranges(group_sizes, targets.size());
    if (ranges.empty()) return 0.0;
    double total = 0.0;
    for (const auto& range : ranges) {
        const auto order = rows_by_value_descending(raw, range.start, range.end);
        double dcg = -0.0;
        for (std::size_t position = 0; position < order.size(); ++position) {
            dcg += discounted_gain(position, ranking_gain(targets[order[position]]));
        }
        const double idcg = ideal_dcg(targets, range.start, range.end, range.end - range.start);
        total += idcg > 0.0 ? dcg / idcg : 0.0;
    }
    return total / static_cast<double>(ranges.size());
}

std::vector<GradientPair> ranking_pair_gradients(
    std::span<const double> targets, std::span<const double> raw, OptionalWeights weights,
    OptionalGroups group_sizes, bool lambdarank,
    std::optional<std::span<const double>> pair_probabilities) {
    check_finite_targets(targets);
    check_ranking_gains(targets);
    return pair_gradients_of_checked_targets(targets, raw, weights, group_sizes, lambdarank, pair_probabilities);
}

RankingTargetSummary summarize_ranking_targets(std::span<const double> targets, OptionalGroups group_sizes,
                                               bool lambdarank) {
    RankingTargetSummary summary;
    summary.ranges = ranking_group_ranges(group_sizes, targets.size());
    // Same expressions as per pair, evaluated once per row, group and position; only the NDCG
    // weighting of lambdarank reads them.
    std::size_t largest = 0;
    if (lambdarank) {
        summary.gains.resize(targets.size());
        for (std::size_t row = 0; row < targets.size(); ++row) summary.gains[row] = ranking_gain(targets[row]);
        summary.ideal_dcgs.resize(summary.ranges.size());
        for (std::size_t group = 0; group < summary.ranges.size(); ++group) {
            const GroupRange& range = summary.ranges[group];
            largest = std::max(largest, range.end - range.start);
            if (range.end - range.start >= 2) {
                summary.ideal_dcgs[group] = ideal_dcg(targets, range.start, range.end, std::nullopt);
            }
        }
    }
    summary.discounts.resize(largest);
    for (std::size_t position = 0; position < largest; ++position) {
        summary.discounts[position] = 1.0 / std::log2(static_cast<double>(position) + 2.0);
    }
    return summary;
}

std::vector<GradientPair> ranking_pair_gradients(const RankingTargetSummary& summary, std::span<const double> targets,
                                                 std::span<const double> raw, OptionalWeights weights,
                                                 bool lambdarank, std::span<const std::size_t> score_orders) {
    check_raw_predictions(raw, targets.size(), 1);
    check_weights(weights, targets.size());
    FL_ENSURE(score_orders.empty() || score_orders.size() == targets.size(), "score orders for other rows");
    return pair_gradients_of_summary(summary, targets, raw, weights, lambdarank, std::nullopt, score_orders);
}

namespace {

std::vector<GradientPair> pair_gradients_of_checked_targets(
    std::span<const double> targets, std::span<const double> raw, OptionalWeights weights,
    OptionalGroups group_sizes, bool lambdarank,
    std::optional<std::span<const double>> pair_probabilities) {
    check_raw_predictions(raw, targets.size(), 1);
    check_weights(weights, targets.size());
    const RankingTargetSummary summary = summarize_ranking_targets(targets, group_sizes, lambdarank);
    return pair_gradients_of_summary(summary, targets, raw, weights, lambdarank, pair_probabilities);
}

// What the pair loop of one group reads.
struct GroupPairs {
    GroupRange range;
    std::span<const double> targets;
    std::span<const double> raw;
    OptionalWeights weights;
    const double* gains;
    const double* discounts;
    const std::size_t* rank_position;
    double idcg;
    // The group's first given probability, or none (each pair's is then computed).
    const double* probabilities;
};

// The pairs of one group, i ascending and within it j ascending over the whole group, adding each
// pair's lambda and hessian to both rows.
template <bool kNdcg, bool kWeights>
void accumulate_group_pairs(const GroupPairs& group, std::vector<GradientPair>& out) {
    const std::size_t start = group.range.start;
    const double* given = group.probabilities;
    for (std::size_t i = start; i < group.range.end; ++i) {
        const double target_i = group.targets[i];
        // Only row i's own pairs change row i while j runs (j is never i: its target is strictly
        // lower), so its sums stay in registers and take the same additions in the same order.
        double gradient_i = out[i].gradient;
        double hessian_i = out[i].hessian;
        for (std::size_t j = start; j < group.range.end; ++j) {
            if (!(group.targets[j] < target_i)) continue;
            const double rho = given != nullptr ? *given++ : pair_probability(group.raw[i], group.raw[j]);
            double pair_weight = 1.0;
            if constexpr (kWeights) pair_weight = ((*group.weights)[j] + (*group.weights)[i]) * 0.5;
            double delta = 1.0;
            if constexpr (kNdcg) {
                const double gain_i = group.gains[i - start];
                const double gain_j = group.gains[j - start];
                const double discount_change =
                    group.discounts[group.rank_position[i - start]] - group.discounts[group.rank_position[j - start]];
                delta = std::abs(discount_change * (gain_i - gain_j)) / group.idcg;
            }
            const double lambda = (pair_weight * delta) * rho;
            const double hessian = (1.0 - rho) * lambda;
            gradient_i -= lambda;
            hessian_i += hessian;
            out[j].gradient += lambda;
            out[j].hessian += hessian;
        }
        out[i] = GradientPair{gradient_i, hessian_i};
    }
}

std::vector<GradientPair> pair_gradients_of_summary(const RankingTargetSummary& summary,
                                                    std::span<const double> targets, std::span<const double> raw,
                                                    OptionalWeights weights, bool lambdarank,
                                                    std::optional<std::span<const double>> pair_probabilities,
                                                    std::span<const std::size_t> score_orders) {
    const std::vector<GroupRange>& ranges = summary.ranges;

    // Each group's first pair index in the enumeration order, so that groups can read their
    // accelerated probabilities independently.
    std::vector<std::size_t> first_pair;
    if (pair_probabilities) {
        first_pair.resize(ranges.size());
        std::size_t pairs = 0;
        for (std::size_t group = 0; group < ranges.size(); ++group) {
            first_pair[group] = pairs;
            const GroupRange& range = ranges[group];
            for (std::size_t i = range.start; i < range.end; ++i) {
                for (std::size_t j = range.start; j < range.end; ++j) pairs += targets[j] < targets[i];
            }
        }
        if (pairs > pair_probabilities->size()) {
            throw_invalid_input("accelerated pair probabilities are shorter than ranking pairs");
        }
        if (pairs != pair_probabilities->size()) {
            throw_invalid_input("accelerated pair probabilities do not match ranking pairs");
        }
    }

    // Groups run in parallel: a group writes only its own rows, and within a group the pairs are
    // visited in the same order as a serial pass, so every row's sums are the same bits whatever
    // the chunking.
    std::vector<GradientPair> out(targets.size());
    constexpr std::size_t group_grain = 64;
    base::parallel_for(ranges.size(), group_grain, [&](std::size_t group_begin, std::size_t group_end) {
        std::vector<std::size_t> rank_position;
        std::vector<std::size_t> order;
        for (std::size_t group = group_begin; group < group_end; ++group) {
            const GroupRange& range = ranges[group];
            const std::size_t size = range.end - range.start;
            if (size < 2) continue;
            std::size_t next_probability = pair_probabilities ? first_pair[group] : 0;
            double idcg = 0.0;
            if (lambdarank) {
                idcg = summary.ideal_dcgs[group];
                std::span<const std::size_t> ranked;
                if (score_orders.empty()) {
                    rows_by_value_descending(raw, range.start, range.end, order);
                    ranked = order;
                } else {
                    ranked = score_orders.subspan(range.start, size);
                }
                rank_position.resize(size);
                for (std::size_t position = 0; position < size; ++position) {
                    rank_position[ranked[position] - range.start] = position;
                }
            }
            const bool ndcg_weighting = lambdarank && idcg > 0.0;
            // Pairwise logit leaves the gains empty and never reads them: no offset into an empty vector.
            const double* gains = ndcg_weighting ? summary.gains.data() + range.start : nullptr;
            const GroupPairs pairs{range, targets, raw, weights, gains, summary.discounts.data(), rank_position.data(),
                                   idcg, pair_probabilities ? pair_probabilities->data() + next_probability : nullptr};
            // The pair loop is specialised on what it reads, so the common fit (no weights, no given
            // probabilities) tests nothing per pair but the targets.
            if (ndcg_weighting) {
                if (weights) {
                    accumulate_group_pairs<true, true>(pairs, out);
                } else {
                    accumulate_group_pairs<true, false>(pairs, out);
                }
            } else if (weights) {
                accumulate_group_pairs<false, true>(pairs, out);
            } else {
                accumulate_group_pairs<false, false>(pairs, out);
            }
        }
    });
    return out;
}

}  // namespace

namespace objective_detail {

std::unique_ptr<Objective> make_pairwise_logit() { return std::make_unique<PairwiseLogit>(); }
std::unique_ptr<Objective> make_lambdarank() { return std::make_unique<LambdaRank>(); }

}  // namespace objective_detail

}  // namespace ferrolinde::core
