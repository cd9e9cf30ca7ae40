/*
 * Checks the two pairwise ranking objectives, pairwise_logit and lambdarank, together with their
 * helpers. These are the pair probability, the exponential of non-positive inputs, group range
 * validation and the stable descending row order. Within each group, every pair (i, j) with t_j <
 * t_i adds a lambda that lowers i's gradient and raises j's. Lambdarank also scales each lambda by
 * the NDCG change from swapping the two rows. The results are checked against finite differences
 * of the pairwise loss and against a plain serial pass over many groups. The same bits must come
 * from caller-supplied pair probabilities, from prepared target summaries with orders sorted by
 * ranking_metrics, and from the checked-target entry.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/metrics/ranking_metrics.hpp"
#include "core/objectives/objective.hpp"
#include "core/objectives/pair_probability.hpp"
#include "core/objectives/ranking.hpp"
#include "core/objectives/ranking_order.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

using Groups = std::vector<std::uint64_t>;
// Views group sizes as the span the ranking calls take.
std::span<const std::uint64_t> groups_of(const Groups& groups) { return groups; }
std::span<const double> span_of(const std::vector<double>& values) { return values; }

// Weighted pairwise logistic loss sum over ordered pairs (t_i > t_j) of w log(1 + e^(s_j - s_i)).
double pairwise_loss(const std::vector<double>& t, const std::vector<double>& s, const Groups& groups,
                     const std::vector<double>& w) {
    double loss = 0;
    std::size_t start = 0;
    for (auto size : groups) {
        for (std::size_t i = start; i < start + size; ++i) {
            for (std::size_t j = start; j < start + size; ++j) {
                // Each pair of rows with different labels is counted once, with the
                // higher-labelled row as i. The pair weight is the mean of the two row weights,
                // and log1p(exp(d)) is log(1 + e^d).
                if (t[j] < t[i]) loss += 0.5 * (w[i] + w[j]) * std::log1p(std::exp(s[j] - s[i]));
            }
        }
        start += size;
    }
    return loss;
}

TEST(PairwiseLogit, GradientIsTheDerivativeOfThePairwiseLoss) {
    const std::vector<double> targets{2, 0, 1, 1, 3, 0, 0};
    const std::vector<double> scores{0.3, -0.2, 1.1, 0.0, -0.7, 0.4, 0.4};
    const std::vector<double> weights{1, 2, 0.5, 1, 1.5, 1, 0};
    // Two groups, of 4 and 3 rows; no pair crosses between them.
    const Groups groups{4, 3};
    const auto objective = create_objective("pairwise_logit");
    const auto pairs = objective->gradients(targets, scores, span_of(weights), groups_of(groups));
    for (std::size_t row = 0; row < targets.size(); ++row) {
        auto up = scores;
        auto down = scores;
        const double h = 1e-6;
        up[row] += h;
        down[row] -= h;
        // A central difference of the whole loss in one row's score gives that row's gradient.
        const double numeric = (pairwise_loss(targets, up, groups, weights) - pairwise_loss(targets, down, groups, weights)) / (2 * h);
        EXPECT_NEAR(pairs[row].gradient, numeric, 1e-7) << row;
    }
    // Hessian of row 1 (the only target-0 row of group 0): pairs with rows 0, 2, 3.
    double expected_hessian = 0;
    for (std::size_t i : {0u, 2u, 3u}) {
        // The pair probability is 1 / (1 + e^(s_i - s_j)); its pair hessian is the pair weight ×
        // rho (1 - rho).
        const double rho = 1.0 / (1.0 + std::exp(scores[i] - scores[1]));
        expected_hessian += 0.5 * (weights[i] + weights[1]) * rho * (1 - rho);
    }
    EXPECT_NEAR(pairs[1].hessian, expected_hessian, 1e-15);
}

TEST(PairwiseLogit, PairsWithoutLabelDifferenceContributeNothing) {
    const auto objective = create_objective("pairwise_logit");
    const std::vector<double> targets{1, 1, 0, 5};
    const std::vector<double> scores{0, 0, 0, 0};
    const Groups groups{2, 1, 1};
    // Group 0 holds equal labels and the other two hold single rows, so no pair exists and every
    // row gets the zero GradientPair.
    const auto pairs = objective->gradients(targets, scores, std::nullopt, groups_of(groups));
    for (const auto& pair : pairs) EXPECT_EQ(pair, GradientPair{});
    // Equal scores give rho = 0.5 for a pair.
    const Groups one{4};
    const auto all = objective->gradients(targets, scores, std::nullopt, groups_of(one));
    // In one group of 4, row 2 (target 0) sits below three rows; each pair adds 0.5 to its
    // gradient and 0.25 to its hessian.
    EXPECT_DOUBLE_EQ(all[2].gradient, 3 * 0.5);  // below rows 0, 1 and 3
    EXPECT_DOUBLE_EQ(all[2].hessian, 3 * 0.25);
    // A weight-0 row paired with a weight-2 row has pair weight 1.
    const std::vector<double> t2{1, 0};
    const std::vector<double> w2{0, 2};
    // Without group sizes all rows form one group. Row 0 gets -(0 + 2) / 2 × 0.5 = -0.5.
    const auto weighted = objective->gradients(t2, std::vector<double>{0, 0}, span_of(w2), std::nullopt);
    EXPECT_DOUBLE_EQ(weighted[0].gradient, -0.5);
}

// DCG of a group for a given ordering of its rows.
double dcg(const std::vector<double>& t, const std::vector<std::size_t>& order) {
    double sum = 0;
    // Negative targets count as gain 0 here.
    for (std::size_t p = 0; p < order.size(); ++p) sum += (std::pow(2.0, std::max(t[order[p]], 0.0)) - 1) / std::log2(p + 2.0);
    return sum;
}

TEST(LambdaRank, PairWeightIsTheNdcgChangeOfSwappingTheRows) {
    const std::vector<double> targets{2, 0, 1, 3};
    const std::vector<double> scores{0.1, 0.9, 0.5, -0.4};
    const auto pairs = create_objective("lambdarank")->gradients(targets, scores, std::nullopt, std::nullopt);
    // Scores 0.9, 0.5, 0.1, -0.4 give rows 1, 2, 0, 3; targets 3, 2, 1, 0 give the ideal order 3,
    // 0, 2, 1.
    std::vector<std::size_t> order{1, 2, 0, 3};  // by score, highest first
    std::vector<std::size_t> ideal{3, 0, 2, 1};
    const double idcg = dcg(targets, ideal);
    std::vector<double> expected(4, 0.0);
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            if (!(targets[j] < targets[i])) continue;
            auto swapped = order;
            const auto pi = std::find(swapped.begin(), swapped.end(), i);
            const auto pj = std::find(swapped.begin(), swapped.end(), j);
            std::iter_swap(pi, pj);
            // The pair weight is the absolute DCG change from swapping the positions of i and j,
            // divided by the ideal DCG.
            const double delta = std::abs(dcg(targets, swapped) - dcg(targets, order)) / idcg;
            const double rho = 1.0 / (1.0 + std::exp(scores[i] - scores[j]));
            expected[i] -= delta * rho;
            expected[j] += delta * rho;
        }
    }
    for (std::size_t row = 0; row < 4; ++row) EXPECT_NEAR(pairs[row].gradient, expected[row], 1e-14) << row;
}

TEST(LambdaRank, GroupWithoutGainFallsBackToPlainPairs) {
    // No target is positive, so the group has no gain and lambdarank keeps pair weight 1, giving
    // exactly pairwise_logit's result.
    const std::vector<double> targets{0, -1, -2};
    const std::vector<double> scores{0.3, 0.1, -0.5};
    const auto lambda = create_objective("lambdarank")->gradients(targets, scores, std::nullopt, std::nullopt);
    const auto plain = create_objective("pairwise_logit")->gradients(targets, scores, std::nullopt, std::nullopt);
    EXPECT_EQ(lambda, plain);
}

// The pair loop's own exponential against the C library's over the whole range it serves: normal
// results within one unit in the last place, subnormal ones within one subnormal step, and the
// exact ends (e^0 = 1, e^-inf = 0, e^x = 0 below the smallest subnormal).
TEST(PairProbability, ExponentialIsWithinOneUlpOfTheLibrary) {
    double worst_ulps = 0.0;
    double worst_subnormal = 0.0;
    // 2,000,001 steps with two sample points each, about 4 million evaluations.
    const std::size_t steps = 2'000'000;
    for (std::size_t step = 0; step <= steps; ++step) {
        // Uniform over [-746, 0] plus a dense sweep of [-1, 0], where most pairs of a fit land.
        for (double x : {-746.0 * static_cast<double>(step) / steps, -static_cast<double>(step) / steps}) {
            const double got = exp_of_nonpositive(x);
            const double expected = std::exp(x);
            if (expected >= std::numeric_limits<double>::min()) {
                // For normal results the error is measured in units of the expected value's last
                // place, taken as the gap up to the next double.
                const double ulp = std::nextafter(expected, 2.0 * expected) - expected;
                worst_ulps = std::max(worst_ulps, std::abs(got - expected) / ulp);
            } else {
                // For subnormal results the error is measured in steps of the smallest subnormal.
                worst_subnormal = std::max(worst_subnormal, std::abs(got - expected) / std::numeric_limits<double>::denorm_min());
            }
        }
    }
    EXPECT_LE(worst_ulps, 1.0);
    EXPECT_LE(worst_subnormal, 1.0);
    EXPECT_EQ(exp_of_nonpositive(0.0), 1.0);
    EXPECT_EQ(exp_of_nonpositive(-0.0), 1.0);
    EXPECT_EQ(exp_of_nonpositive(-std::numeric_limits<double>::infinity()), 0.0);
    // -746 lies below ln of the smallest subnormal (about -744.4), so the exact result rounds to
    // 0.
    EXPECT_EQ(exp_of_nonpositive(-746.0), 0.0);
    EXPECT_EQ(exp_of_nonpositive(-1e308), 0.0);
}

TEST(PairProbability, SymmetricBoundedAndHalfOnTies) {
    struct Case {
        double score_i;
        double score_j;
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Huge differences must saturate at 0 or 1 without NaN. 1e308 - (-1e308) overflows to
    // infinity, and an infinite score gives a difference of -inf.
    for (const Case& c : std::vector<Case>{{0.3, 0.3, 0.5},
                                           {-2.0, -2.0, 0.5},
                                           {1.0, 0.0, 1.0 / (1.0 + std::exp(1.0))},
                                           {0.0, 1.0, 1.0 / (1.0 + std::exp(-1.0))},
                                           {800.0, 0.0, 0.0},
                                           {0.0, 800.0, 1.0},
                                           {1e308, -1e308, 0.0},
                                           {-1e308, 1e308, 1.0},
                                           {0.0, inf, 1.0}}) {
        const double rho = pair_probability(c.score_i, c.score_j);
        EXPECT_NEAR(rho, c.expected, 1e-16) << c.score_i << " " << c.score_j;
        EXPECT_GE(rho, 0.0);
        EXPECT_LE(rho, 1.0);
    }
    // ρ(i, j) + ρ(j, i) = 1 to rounding, over a spread of differences.
    for (double d = -40.0; d <= 40.0; d += 0.37) EXPECT_NEAR(pair_probability(d, 0.0) + pair_probability(0.0, d), 1.0, 4e-16) << d;
}

TEST(RankingObjectives, GroupRangeErrors) {
    struct Case {
        Groups groups;
        const char* message;
    };
    const std::vector<double> targets{1, 0, 1, 0};
    const std::vector<double> scores(4, 0.0);
    // These messages come from the pair gradients' own group check, not from ranking_metrics. {2,
    // 3} sums past the 4 rows, while {2, 1} falls short of them.
    for (const Case& c : {Case{{2, 0}, "ranking groups must be positive sizes"},
                          Case{{2, 3}, "ranking group sizes exceed target length"},
                          Case{{2, 1}, "ranking group sizes must sum to target length"}}) {
        expect_invalid_input([&] { ranking_pair_gradients(targets, scores, std::nullopt, groups_of(c.groups), false, std::nullopt); },
                             c.message);
    }
    // No groups over no rows give no ranges; absent groups give one range over every row, here [0,
    // 0).
    EXPECT_TRUE(ranking_group_ranges(groups_of(Groups{}), 0).empty());
    EXPECT_EQ(ranking_group_ranges(std::nullopt, 0), (std::vector<GroupRange>{{0, 0}}));
}

TEST(RankingObjectives, PairProbabilitiesMustMatchThePairCount) {
    const std::vector<double> targets{2, 1, 0};
    const std::vector<double> scores{0.5, 0.2, -0.1};
    // The fifth argument selects lambdarank, as in the many-groups test, and the sixth takes
    // optional supplied pair probabilities.
    const auto computed = ranking_pair_gradients(targets, scores, std::nullopt, std::nullopt, true, std::nullopt);
    // Pairs in order (0,1), (0,2), (1,2).
    std::vector<double> probabilities;
    // The pairs are listed with i as the outer row and j as the inner row, each with t_j < t_i.
    // Targets 2, 1, 0 give (0,1), (0,2), (1,2).
    for (auto [i, j] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
        probabilities.push_back(1.0 / (1.0 + std::exp(scores[i] - scores[j])));
    }
    const auto supplied = ranking_pair_gradients(targets, scores, std::nullopt, std::nullopt, true, span_of(probabilities));
    for (std::size_t row = 0; row < 3; ++row) EXPECT_NEAR(supplied[row].gradient, computed[row].gradient, 1e-15);
    auto longer = probabilities;
    longer.push_back(0.5);
    // Too many probabilities and too few are refused with different messages.
    expect_invalid_input([&] { ranking_pair_gradients(targets, scores, std::nullopt, std::nullopt, true, span_of(longer)); },
                         "accelerated pair probabilities do not match ranking pairs");
    auto shorter = probabilities;
    shorter.pop_back();
    expect_invalid_input([&] { ranking_pair_gradients(targets, scores, std::nullopt, std::nullopt, true, span_of(shorter)); },
                         "accelerated pair probabilities are shorter than ranking pairs");
}

// Groups of sizes 1..13 with tied labels, many more than one parallel chunk of groups.
struct ManyGroups {
    // All groups' targets, stored one after another.
    std::vector<double> targets;
    std::vector<double> scores;
    std::vector<double> weights;
    // The group sizes, in row order.
    Groups groups;
};

// `count` groups of 1 to 13 rows, then groups of 64, 65 and 300 rows: both sides of the size at
// which the pair loop stops keeping a group's whole pair matrix.
ManyGroups many_groups(std::size_t count) {
    ManyGroups data;
    for (std::size_t group = 0; group < count + 3; ++group) {
        // The small groups have 1 + (5g mod 13) rows, from 1 to 13.
        const std::size_t size = group < count ? 1 + (group * 5) % 13 : std::vector<std::size_t>{64, 65, 300}[group - count];
        data.groups.push_back(size);
        for (std::size_t offset = 0; offset < size; ++offset) {
            const auto row = static_cast<double>(data.targets.size());
            // A target is 0 when (g + 3o) mod 5 == 0, and the other formula can also give 0, so
            // labels tie within groups.
            data.targets.push_back(static_cast<double>((group + offset * 3) % 5 == 0 ? 0 : (offset * 7 + group) % 4));
            data.scores.push_back(std::sin(row * 0.7) * 2.0);
            // Weights cycle through 0.5, 1.0 and 1.5 by row.
            data.weights.push_back(0.5 + std::fmod(row, 3.0) * 0.5);
        }
    }
    return data;
}

// The gradients as one plain serial pass over the groups, discounts and gains evaluated per pair.
std::vector<GradientPair> serial_pair_gradients(const ManyGroups& data, bool lambdarank) {
    std::vector<GradientPair> out(data.targets.size());
    const auto& t = data.targets;
    const auto& s = data.scores;
    const auto& w = data.weights;
    std::size_t start = 0;
    for (auto size : data.groups) {
        const std::size_t end = start + size;
        const double idcg = ideal_dcg(t, start, end, std::nullopt);
        // Positions are indexed by absolute row, so the vector spans all rows, not only the group.
        std::vector<std::size_t> position(t.size());
        const auto order = rows_by_value_descending(s, start, end);
        // position holds each row's rank in the group's score order.
        for (std::size_t rank = 0; rank < order.size(); ++rank) position[order[rank]] = rank;
        // The size >= 2 guard skips single-row groups.
        for (std::size_t i = start; size >= 2 && i < end; ++i) {
            for (std::size_t j = start; j < end; ++j) {
                if (!(t[j] < t[i])) continue;
                const double rho = pair_probability(s[i], s[j]);
                double delta = 1.0;
                if (lambdarank && idcg > 0.0) {
                    // The change is the difference between the discounts of the two rows' current
                    // positions.
                    const double change = 1.0 / std::log2(static_cast<double>(position[i]) + 2.0) -
                                          1.0 / std::log2(static_cast<double>(position[j]) + 2.0);
                    // Only lambdarank on a group with positive ideal DCG scales by |Δdiscount ×
                    // Δgain| / IDCG; everything else keeps delta = 1.
                    delta = std::abs(change * (ranking_gain(t[i]) - ranking_gain(t[j]))) / idcg;
                }
                // This grouping of the products is the one the compared bits are checked against,
                // since floating multiplication is not associative.
                const double lambda = ((w[j] + w[i]) * 0.5 * delta) * rho;
                out[i].gradient -= lambda;
                // Both rows of the pair get (1 - rho) × lambda on their hessian.
                out[i].hessian += (1.0 - rho) * lambda;
                out[j].gradient += lambda;
                out[j].hessian += (1.0 - rho) * lambda;
            }
        }
        start = end;
    }
    return out;
}

TEST(RankingObjectives, ManyGroupsMatchAPlainSerialPassBitForBit) {
    // 700 small groups plus the three large ones.
    const ManyGroups data = many_groups(700);
    for (bool lambdarank : {true, false}) {
        const auto expected = serial_pair_gradients(data, lambdarank);
        const auto computed = ranking_pair_gradients(data.targets, data.scores, span_of(data.weights),
                                                     groups_of(data.groups), lambdarank, std::nullopt);
        // Probabilities supplied in the enumeration order must give the same rows.
        std::vector<double> probabilities;
        std::size_t start = 0;
        for (auto size : data.groups) {
            // The probabilities follow the same enumeration as the gradient loop, with the same
            // single-row guard.
            for (std::size_t i = start; size >= 2 && i < start + size; ++i) {
                for (std::size_t j = start; j < start + size; ++j) {
                    if (!(data.targets[j] < data.targets[i])) continue;
                    probabilities.push_back(pair_probability(data.scores[i], data.scores[j]));
                }
            }
            start += size;
        }
        const auto supplied = ranking_pair_gradients(data.targets, data.scores, span_of(data.weights),
                                                     groups_of(data.groups), lambdarank, span_of(probabilities));
        const auto objective = create_objective(lambdarank ? "lambdarank" : "pairwise_logit");
        const auto fit_entry = objective->gradients_of_checked_targets(data.targets, data.scores, span_of(data.weights),
                                                                       groups_of(data.groups));
        // Ranked by the orders the metrics sorted for the same scores, as a fit's next round does.
        const RankingTargetSummary summary =
            summarize_ranking_targets(data.targets, groups_of(data.groups), lambdarank);
        std::vector<std::size_t> orders;
        ranking_metrics(prepare_ranking_metric_targets(data.targets, data.groups), data.targets, data.scores, &orders);
        const auto reused =
            ranking_pair_gradients(summary, data.targets, data.scores, span_of(data.weights), lambdarank, orders);
        // Without weights every pair weighs 1: the unit-weight fit and the objective's own call agree.
        const std::vector<double> ones(data.targets.size(), 1.0);
        const auto unweighted =
            ranking_pair_gradients(summary, data.targets, data.scores, std::nullopt, lambdarank, orders);
        const auto unit = objective->gradients_of_checked_targets(data.targets, data.scores, span_of(ones),
                                                                  groups_of(data.groups));
        // Absent weights must equal all-one weights bit for bit.
        EXPECT_TRUE(unweighted == unit) << lambdarank;
        for (std::size_t row = 0; row < expected.size(); ++row) {
            // Four routes must match the serial reference: computed probabilities, supplied
            // probabilities, the objective's checked-target entry, and the prepared summary with
            // reused orders.
            for (const auto* got : {&computed, &supplied, &fit_entry, &reused}) {
                ASSERT_EQ((*got)[row].gradient, expected[row].gradient) << row;
                ASSERT_EQ((*got)[row].hessian, expected[row].hessian) << row;
            }
        }
    }
}

TEST(RankingObjectives, CheckedTargetEntryStillChecksPredictionsAndGroups) {
    const ManyGroups data = many_groups(10);
    const auto objective = create_objective("lambdarank");
    auto bad_scores = data.scores;
    bad_scores[3] = INFINITY;
    expect_invalid_input(
        [&] { objective->gradients_of_checked_targets(data.targets, bad_scores, std::nullopt, groups_of(data.groups)); },
        "objective raw predictions must be finite");
    // A single group of 2 does not cover all the rows.
    const Groups short_groups{2};
    expect_invalid_input(
        [&] { objective->gradients_of_checked_targets(data.targets, data.scores, std::nullopt, groups_of(short_groups)); },
        "ranking group sizes must sum to target length");
}

TEST(RankingObjectives, HugeLabelsAreRefusedInsteadOfGivingNaN) {
    const std::vector<double> targets{1500, 1200, 0};
    const std::vector<double> scores{0, 1, 2};
    // pairwise_logit does not scale by gain, yet it refuses the same labels.
    for (const char* name : {"lambdarank", "pairwise_logit"}) {
        expect_invalid_input([&] { create_objective(name)->gradients(targets, scores, std::nullopt, std::nullopt); },
                             "ranking targets must be below 1024 so that the gain 2^target - 1 is finite");
    }
    // The limit is strict, below 1024, and fractional labels just under it are accepted.
    const std::vector<double> largest{1023.5, 0};
    EXPECT_NO_THROW(create_objective("lambdarank")->gradients(largest, std::vector<double>{0, 1}, std::nullopt, std::nullopt));
}

TEST(RankingObjectives, InitialValueTransformAndEvaluation) {
    const auto objective = create_objective("lambdarank");
    // Even empty targets give a single 0.0 starting value.
    EXPECT_EQ(objective->initial_raw_predictions({}, std::nullopt), std::vector<double>{0.0});
    expect_invalid_input([&] { objective->initial_raw_predictions(std::vector<double>{NAN}, std::nullopt); },
                         "objective targets must be finite");
    const std::vector<double> raw{3, -1};
    // The transform for ranking returns the raw scores unchanged.
    EXPECT_EQ(objective->transform(raw), raw);
    // Group 1 has gain and perfect order; group 2 has no positive target and counts as 0.
    const std::vector<double> targets{2, 0, 0, 0};
    const std::vector<double> scores{1, 0, 5, 4};
    const Groups groups{2, 2};
    const auto metric = objective->evaluate(targets, scores, groups_of(groups));
    EXPECT_EQ(metric.name, "ndcg");
    // Group 1 is perfectly ordered (NDCG 1) and group 2 counts 0, so the mean is 0.5 under the
    // name "ndcg".
    EXPECT_DOUBLE_EQ(metric.value, 0.5);
    const auto negative = objective->negative_gradients(targets, scores, std::nullopt, groups_of(groups));
    // Group 2's labels are equal, so row 2 is in no pair.
    EXPECT_TRUE(std::signbit(negative[2]));  // no pairs: gradient 0 becomes -0.0
}

TEST(RankingOrder, TotalOrderDescendingWithStableTies) {
    const std::vector<double> values{0.0, -0.0, 1.0, 1.0, -INFINITY};
    // The order is a total order: 0.0 ranks above -0.0, the tied 1.0 rows keep row order, -inf
    // comes last, and the indices are absolute rows.
    EXPECT_EQ(rows_by_value_descending(values, 0, 5), (std::vector<std::size_t>{2, 3, 0, 1, 4}));
    // Over rows [1, 4) the -0.0 row ranks below both 1.0 rows.
    EXPECT_EQ(rows_by_value_descending(values, 1, 4), (std::vector<std::size_t>{2, 3, 1}));
}

// Small groups are insertion-sorted, large ones merge-sorted: both must give the stable order, also
// into a reused buffer holding a longer earlier result.
TEST(RankingOrder, SmallAndLargeGroupsGiveTheStableOrder) {
    std::vector<double> values;
    for (std::size_t row = 0; row < 200; ++row) {
        const double value = static_cast<double>((row * 7) % 5) - 2.0;
        // Values run from -2 to 2, with ±0 mixed in, so many rows tie.
        values.push_back(row % 11 == 0 ? -0.0 : row % 13 == 0 ? 0.0 : value);
    }
    // A longer buffer filled with 99 must end up holding exactly the new order and nothing else.
    std::vector<std::size_t> buffer(500, 99);
    // The ranges cover one row, two rows, sizes around 32, and all 200 rows, always ending at row
    // 200.
    for (const std::size_t size : {1u, 2u, 31u, 32u, 33u, 200u}) {
        const std::size_t start = 200 - size;
        std::vector<std::size_t> expected(size);
        for (std::size_t at = 0; at < size; ++at) expected[at] = start + at;
        // The expected order is a stable sort on total_order_key, highest first.
        std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
            return total_order_key(values[a]) > total_order_key(values[b]);
        });
        EXPECT_EQ(rows_by_value_descending(values, start, 200), expected) << size;
        rows_by_value_descending(values, start, 200, buffer);
        EXPECT_EQ(buffer, expected) << size;
        // From any arrangement of the rows (the sorted one, reversed, interleaved) the same order.
        std::vector<std::size_t> reversed(expected.rbegin(), expected.rend());
        std::vector<std::size_t> interleaved;
        for (std::size_t at = 0; at < size; at += 2) interleaved.push_back(reversed[at]);
        for (std::size_t at = 1; at < size; at += 2) interleaved.push_back(reversed[at]);
        for (auto arrangement : {expected, reversed, interleaved}) {
            // Reordering in place must give the same order from every starting arrangement, so
            // ties are settled by row index, not by where a row started.
            reorder_rows_by_value_descending(values, arrangement);
            EXPECT_EQ(arrangement, expected) << size;
        }
    }
}

// The ranker hands each round's metrics the previous round's orders: a start, not an answer.
TEST(RankingOrder, MetricsStartingFromEarlierOrdersGiveTheSameValuesAndOrders) {
    const std::vector<double> targets{3, 0, 1, 2, 0, 0, 4, 1, 1, 2, 0, 3, 3, 0, 1};
    // The group sizes 4 + 1 + 6 + 4 cover the 15 rows.
    const std::vector<std::uint64_t> groups{4, 1, 6, 4};
    const std::vector<double> earlier{0.5, -1.0, 0.2, 0.2, 7.0, 0.0, -0.0, 3.0, 1.0, 1.0, 2.0, 0.1, -0.4, 0.3, 0.0};
    const std::vector<double> scores{0.1, 0.4, 0.2, 0.2, 7.0, 1.0, -0.0, 0.0, 1.0, 1.0, -2.0, 0.1, 0.5, 0.3, 0.1};
    const auto prepared = prepare_ranking_metric_targets(targets, groups);
    std::vector<std::size_t> fresh;
    const auto expected = ranking_metrics(prepared, targets, scores, &fresh);
    std::vector<std::size_t> started;
    // Orders sorted for the earlier scores become the starting point for the current scores.
    ranking_metrics(prepared, targets, earlier, &started);
    const auto values = ranking_metrics(prepared, targets, scores, &started);
    // The orders and all three metric values must not depend on where the sort started.
    EXPECT_EQ(started, fresh);
    EXPECT_EQ(values.ndcg, expected.ndcg);
    EXPECT_EQ(values.map, expected.map);
    EXPECT_EQ(values.mrr, expected.mrr);
}

}  // namespace
}  // namespace ferrolinde::core
