#include "core/objectives/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/objectives/objective_support.hpp"
#include "core/objectives/pair_probability.hpp"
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
    // Each group's rows (group-local) by ascending target, equal targets in row order.
    summary.target_order.resize(targets.size());
    for (const GroupRange& range : summary.ranges) {
        const auto group_order = summary.target_order.begin() + static_cast<std::ptrdiff_t>(range.start);
        const auto group_end = summary.target_order.begin() + static_cast<std::ptrdiff_t>(range.end);
        std::iota(group_order, group_end, std::size_t{0});
        std::stable_sort(group_order, group_end, [&](std::size_t a, std::size_t b) {
            return targets[range.start + a] < targets[range.start + b];
        });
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
};

// The pairs of one group with given probabilities (one per pair, consumed in the enumeration
// order), i ascending and within it j ascending over the whole group, adding each pair's lambda
// and hessian to both rows.
template <bool kNdcg, bool kWeights>
void accumulate_group_pairs(const GroupPairs& group, const double* given, std::vector<GradientPair>& out) {
    const std::size_t start = group.range.start;
    for (std::size_t i = start; i < group.range.end; ++i) {
        const double target_i = group.targets[i];
        // Only row i's own pairs change row i while j runs (j is never i: its target is strictly
        // lower), so its sums stay in registers and take the same additions in the same order.
        double gradient_i = out[i].gradient;
        double hessian_i = out[i].hessian;
        for (std::size_t j = start; j < group.range.end; ++j) {
            if (!(group.targets[j] < target_i)) continue;
            const double rho = *given++;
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

// The computed-probability pair loop. It gives every row the additions of the per-pair form above,
// in the same order, but computes the pairs eight at a time and without a branch per pair (which
// mispredicts on mixed relevance labels):
//
// - A group's rows are laid out by field in ascending target order (stable), so row i's pairs are
//   the first lower(i) positions: the rows whose target is strictly lower. Each pair value is
//   computed in a lane exactly as the per-pair form computes it (ρ, pair weight, Δ,
//   λ = (pair weight × Δ) × ρ, h = (1 − ρ) × λ); lanes past lower(i) write +0.0.
// - The sums then take each row's terms in the per-pair form's order: λ of the rows before it
//   that pair with it, minus its own pairs' λ in row order, then λ of the rows after it. Entries
//   without a pair are +0.0, and adding +0.0 changes no sum (a sum that starts at +0.0 and only
//   adds and subtracts never becomes −0.0), so the zeros need no test.
//
// A small group keeps all its pair values (one matrix), so every row's sum is an independent
// chain. A large group runs row by row with running sums, which keeps its memory linear.
constexpr std::size_t kPairMatrixRows = 64;

// One group's fields in target order, padded to whole lane blocks with rows that pair with nothing.
struct PairLanes {
    std::vector<double> score;
    std::vector<double> target;
    std::vector<double> gain;
    // The discount of the row's rank position by score.
    std::vector<double> discount;
    // 1.0 without weights: (1 + 1) × 0.5 is the unweighted pair weight 1 exactly.
    std::vector<double> weight;
    // Per target-order position: the number of rows with a strictly lower target.
    std::vector<std::size_t> lower;
    // Per row of the group (row order): its target-order position.
    std::vector<std::size_t> position;
    // Per target-order position (padded): its row of the group; padding lanes hold a row past the
    // group's last.
    std::vector<std::int64_t> row_of_position;
    // Pair values, one row of `padded` entries per target-order position (matrix form), or the
    // current row's only (row form).
    std::vector<double> lambda;
    std::vector<double> hessian;
    // The running sums by target-order position.
    std::vector<double> gradient_sum;
    std::vector<double> hessian_sum;
    std::size_t size = 0;
    std::size_t padded = 0;
    double idcg = 0.0;
    bool ndcg = false;
};

// The pairs of the row at target-order position `at` with the first `blocks` lane blocks, written
// to `lambda` and `hessian`.
[[gnu::always_inline]] inline void pair_blocks(const PairLanes& lanes, std::size_t at, std::size_t blocks,
                                               double* lambda, double* hessian) {
    const auto load = [](DoubleLanes& values, const std::vector<double>& field, std::size_t from) {
        load_lanes(values, field.data() + from);
    };
    const double score_i = lanes.score[at];
    const double target_i = lanes.target[at];
    const double weight_i = lanes.weight[at];
    const double gain_i = lanes.gain[at];
    const double discount_i = lanes.discount[at];
    const DoubleLanes zero{};
    const DoubleLanes one = zero + 1.0;
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t from = block * lane_count;
        DoubleLanes score, target, weight;
        load(score, lanes.score, from);
        load(target, lanes.target, from);
        load(weight, lanes.weight, from);
        DoubleLanes rho = score_i - score;
        pair_probability_lanes(rho);
        const DoubleLanes pair_weight = (weight + weight_i) * 0.5;
        DoubleLanes delta = one;
        if (lanes.ndcg) {
            DoubleLanes discount, gain;
            load(discount, lanes.discount, from);
            load(gain, lanes.gain, from);
            const DoubleLanes change = (discount_i - discount) * (gain_i - gain);
            // |change|: the sign bit cleared.
            const BitLanes magnitude = (BitLanes)change & 0x7fffffffffffffff;
            delta = (DoubleLanes)magnitude / lanes.idcg;
        }
        const DoubleLanes pair_lambda = (pair_weight * delta) * rho;
        const DoubleLanes pair_hessian = (one - rho) * pair_lambda;
        const auto pair = target < target_i;
        const DoubleLanes kept_lambda = pair ? pair_lambda : zero;
        const DoubleLanes kept_hessian = pair ? pair_hessian : zero;
        store_lanes(lambda + from, kept_lambda);
        store_lanes(hessian + from, kept_hessian);
    }
}

std::size_t pair_block_count(std::size_t lower) { return (lower + lane_count - 1) / lane_count; }

// Matrix form: all pair values, then every row's sum in its three parts. The first and last parts
// run across rows in vector lanes (each lane one row's own chain of additions in the per-pair
// order): the λ of the rows before it (row t's values join the lanes of rows after t) and the λ of
// the rows after it. The middle part, a row's own pairs in row order, runs four rows side by side.
// Built for AVX-512 and AVX2 where the machine has them; the lanes' operations are the same at any
// width, so the values do not depend on the machine.
[[gnu::target_clones("avx512f", "avx2", "default")]] void matrix_pair_sums(PairLanes& lanes, GradientPair* out) {
    const std::size_t size = lanes.size;
    const std::size_t padded = lanes.padded;
    const std::size_t blocks = padded / lane_count;
    const double* lambda = lanes.lambda.data();
    const double* hessian = lanes.hessian.data();
    const std::size_t* position = lanes.position.data();
    // Entries past a row's pair blocks stay as the caller zeroed them.
    for (std::size_t at = 0; at < size; ++at) {
        pair_blocks(lanes, at, pair_block_count(lanes.lower[at]), lanes.lambda.data() + at * padded,
                    lanes.hessian.data() + at * padded);
    }
    double* gradient_sum = lanes.gradient_sum.data();
    double* hessian_sum = lanes.hessian_sum.data();
    // Lane q adds row t's values, t in row order, to the sums it holds: for the rows t before q's
    // row (`before`), starting from zero, or for the rows after it, starting from its sums so far.
    const auto add_rows = [&](bool before) {
        const DoubleLanes zero{};
        for (std::size_t block = 0; block < blocks; ++block) {
            const std::size_t lane = block * lane_count;
            IndexLanes row_of_lane;
            std::memcpy(&row_of_lane, lanes.row_of_position.data() + lane, sizeof row_of_lane);
            DoubleLanes gradient = zero;
            DoubleLanes hessian_lanes = zero;
            if (!before) {
                load_lanes(gradient, gradient_sum + lane);
                load_lanes(hessian_lanes, hessian_sum + lane);
            }
            for (std::size_t row = 0; row < size; ++row) {
                DoubleLanes row_lambda, row_hessian;
                load_lanes(row_lambda, lambda + position[row] * padded + lane);
                load_lanes(row_hessian, hessian + position[row] * padded + lane);
                const auto row_index = static_cast<std::int64_t>(row);
                const auto taken = before ? row_of_lane > row_index : row_of_lane < row_index;
                gradient += taken ? row_lambda : zero;
                hessian_lanes += taken ? row_hessian : zero;
            }
            store_lanes(gradient_sum + lane, gradient);
            store_lanes(hessian_sum + lane, hessian_lanes);
        }
    };
    add_rows(true);
    // Own pairs, j in row order; four rows' chains side by side, held in named registers (an
    // array of four is kept in memory and each addition waits for the store before it).
    std::size_t at = 0;
    for (; at + 4 <= size; at += 4) {
        double gradient_0 = gradient_sum[at], gradient_1 = gradient_sum[at + 1];
        double gradient_2 = gradient_sum[at + 2], gradient_3 = gradient_sum[at + 3];
        double hessian_0 = hessian_sum[at], hessian_1 = hessian_sum[at + 1];
        double hessian_2 = hessian_sum[at + 2], hessian_3 = hessian_sum[at + 3];
        const double* lambda_row = lambda + at * padded;
        const double* hessian_row = hessian + at * padded;
        for (std::size_t j = 0; j < size; ++j) {
            const std::size_t column = position[j];
            gradient_0 -= lambda_row[column];
            gradient_1 -= lambda_row[padded + column];
            gradient_2 -= lambda_row[2 * padded + column];
            gradient_3 -= lambda_row[3 * padded + column];
            hessian_0 += hessian_row[column];
            hessian_1 += hessian_row[padded + column];
            hessian_2 += hessian_row[2 * padded + column];
            hessian_3 += hessian_row[3 * padded + column];
        }
        gradient_sum[at] = gradient_0;
        gradient_sum[at + 1] = gradient_1;
        gradient_sum[at + 2] = gradient_2;
        gradient_sum[at + 3] = gradient_3;
        hessian_sum[at] = hessian_0;
        hessian_sum[at + 1] = hessian_1;
        hessian_sum[at + 2] = hessian_2;
        hessian_sum[at + 3] = hessian_3;
    }
    for (; at < size; ++at) {
        double gradient = gradient_sum[at];
        double hessian_own = hessian_sum[at];
        for (std::size_t j = 0; j < size; ++j) {
            gradient -= lambda[at * padded + position[j]];
            hessian_own += hessian[at * padded + position[j]];
        }
        gradient_sum[at] = gradient;
        hessian_sum[at] = hessian_own;
    }
    add_rows(false);
    for (std::size_t row = 0; row < size; ++row) {
        out[row] = GradientPair{gradient_sum[position[row]], hessian_sum[position[row]]};
    }
}

// Row form: row i's pairs into the running sums of the rows it pairs with, then its own side.
[[gnu::target_clones("avx512f", "avx2", "default")]] void accumulate_pair_rows(PairLanes& lanes, GradientPair* out) {
    const std::size_t size = lanes.size;
    double* lambda = lanes.lambda.data();
    double* hessian = lanes.hessian.data();
    double* gradient_sum = lanes.gradient_sum.data();
    double* hessian_sum = lanes.hessian_sum.data();
    const std::size_t* position = lanes.position.data();
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t at = position[i];
        const std::size_t blocks = pair_block_count(lanes.lower[at]);
        pair_blocks(lanes, at, blocks, lambda, hessian);
        std::fill(lambda + blocks * lane_count, lambda + lanes.padded, 0.0);
        std::fill(hessian + blocks * lane_count, hessian + lanes.padded, 0.0);
        for (std::size_t entry = 0; entry < blocks * lane_count; ++entry) {
            gradient_sum[entry] += lambda[entry];
            hessian_sum[entry] += hessian[entry];
        }
        double gradient_i = gradient_sum[at];
        double hessian_i = hessian_sum[at];
        for (std::size_t j = 0; j < size; ++j) {
            gradient_i -= lambda[position[j]];
            hessian_i += hessian[position[j]];
        }
        gradient_sum[at] = gradient_i;
        hessian_sum[at] = hessian_i;
    }
    for (std::size_t i = 0; i < size; ++i) out[i] = GradientPair{gradient_sum[position[i]], hessian_sum[position[i]]};
}

// The pairs of one group with computed probabilities. `target_order` holds the group's rows
// (group-local) in ascending target order.
void accumulate_group_pair_lanes(const GroupPairs& group, bool ndcg, std::span<const std::size_t> target_order,
                                 PairLanes& lanes, std::vector<GradientPair>& out) {
    const std::size_t start = group.range.start;
    const std::size_t size = group.range.end - start;
    const std::size_t padded = pair_block_count(size) * lane_count;
    lanes.size = size;
    lanes.padded = padded;
    lanes.idcg = group.idcg;
    lanes.ndcg = ndcg;
    for (auto* field : {&lanes.score, &lanes.gain, &lanes.discount}) field->assign(padded, 0.0);
    lanes.target.assign(padded, std::numeric_limits<double>::infinity());
    lanes.weight.assign(padded, 1.0);
    lanes.lower.resize(size);
    lanes.position.resize(size);
    lanes.row_of_position.assign(padded, static_cast<std::int64_t>(size));
    for (std::size_t at = 0; at < size; ++at) {
        const std::size_t local = target_order[at];
        const std::size_t row = start + local;
        lanes.position[local] = at;
        lanes.row_of_position[at] = static_cast<std::int64_t>(local);
        lanes.score[at] = group.raw[row];
        lanes.target[at] = group.targets[row];
        if (group.weights) lanes.weight[at] = (*group.weights)[row];
        if (ndcg) {
            lanes.gain[at] = group.gains[local];
            lanes.discount[at] = group.discounts[group.rank_position[local]];
        }
        lanes.lower[at] = at > 0 && !(lanes.target[at - 1] < lanes.target[at]) ? lanes.lower[at - 1] : at;
    }
    if (size <= kPairMatrixRows) {
        lanes.lambda.assign(size * padded, 0.0);
        lanes.hessian.assign(size * padded, 0.0);
        lanes.gradient_sum.resize(padded);
        lanes.hessian_sum.resize(padded);
        matrix_pair_sums(lanes, out.data() + start);
    } else {
        lanes.lambda.resize(padded);
        lanes.hessian.resize(padded);
        lanes.gradient_sum.assign(padded, 0.0);
        lanes.hessian_sum.assign(padded, 0.0);
        accumulate_pair_rows(lanes, out.data() + start);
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
        PairLanes lanes;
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
                                   idcg};
            if (!pair_probabilities) {
                accumulate_group_pair_lanes(pairs, ndcg_weighting,
                                            std::span<const std::size_t>(summary.target_order).subspan(range.start, size),
                                            lanes, out);
                continue;
            }
            // Given probabilities are consumed one per pair in order; that loop is specialised on
            // what it reads.
            const double* given = pair_probabilities->data() + next_probability;
            if (ndcg_weighting) {
                if (weights) {
                    accumulate_group_pairs<true, true>(pairs, given, out);
                } else {
                    accumulate_group_pairs<true, false>(pairs, given, out);
                }
            } else if (weights) {
                accumulate_group_pairs<false, true>(pairs, given, out);
            } else {
                accumulate_group_pairs<false, false>(pairs, given, out);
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
