/*
 * Checks the NDCG, MAP and MRR ranking metrics against fixed reference numbers, against a plain
 * serial recomputation over 500 groups, and against small cases worked by hand. It then checks the
 * order in which input errors are reported. Rows sit contiguously and the group sizes split them
 * in order; each metric is a per-group value averaged over the groups. The prepared-targets entry,
 * which prepares the targets once and then scores them many times, must give the same bits as the
 * one-shot call, also for a later set of scores.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/metrics/ranking_metrics.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using Groups = std::vector<std::uint64_t>;

// Graded labels and distinct scores in three groups; the expected values were computed once with
// numpy (exponential gain 2^t - 1, log2 discount, average precision over targets > 0).
const std::vector<double> fixture_targets{3, 2, 2, 3, 2, 3, 3, 0, 0, 1, 1, 3, 3, 0, 1};
const std::vector<double> fixture_scores{-0.492, -0.62, 0.49, 0.357, 0.105, -0.93, -0.029, 0.695,
                                         -1.344, -0.458, -1.901, -1.29, -1.842, -0.235, -1.267};
// The sizes 5 + 4 + 6 add up to the 15 fixture rows.
const Groups fixture_groups{5, 4, 6};

TEST(RankingMetrics, MatchNumpyReference) {
    const auto values = ranking_metrics(fixture_targets, fixture_scores, fixture_groups);
    EXPECT_NEAR(values.ndcg, 0.7038131736608747, 1e-12);
    EXPECT_NEAR(values.map, 0.7644444444444445, 1e-12);
    EXPECT_NEAR(values.mrr, 0.6666666666666666, 1e-12);
    // With 3 as the last argument the value drops below the full NDCG; the next test shows
    // std::nullopt there gives the full value.
    EXPECT_NEAR(ranking_ndcg(fixture_targets, fixture_scores, fixture_groups, 3), 0.4928832147694407, 1e-12);
}

TEST(RankingMetrics, ManyGroupsEqualAPlainSerialPassBitForBit) {
    // Far more groups than one parallel chunk; the means must be summed in group order.
    std::vector<double> targets;
    std::vector<double> scores;
    Groups groups;
    for (std::size_t group = 0; group < 500; ++group) {
        // The sizes 1 + (3g mod 11) run from 1 to 11, so single-row groups occur, starting with
        // group 0.
        const std::size_t size = 1 + (group * 3) % 11;
        groups.push_back(size);
        for (std::size_t offset = 0; offset < size; ++offset) {
            // A target is 0 when (g + 5o) mod 7 < 3, and (g + o) mod 4 can also be 0. Some groups
            // may therefore have no positive target and add 0 to every sum.
            targets.push_back(static_cast<double>((group + offset * 5) % 7 < 3 ? 0 : (group + offset) % 4));
            // The cosine of the running row count gives scores that are spread out but repeatable.
            scores.push_back(std::cos(static_cast<double>(targets.size()) * 1.3));
        }
    }
    double ndcg = 0.0;
    double map = 0.0;
    double mrr = 0.0;
    std::size_t start = 0;
    for (auto size : groups) {
        std::vector<std::size_t> by_score(size);
        std::vector<std::size_t> by_target(size);
        for (std::size_t offset = 0; offset < size; ++offset) by_score[offset] = by_target[offset] = start + offset;
        // stable_sort keeps tied rows in row order, which is the tie rule the worked cases below
        // expect (the earlier row ranks first).
        std::stable_sort(by_score.begin(), by_score.end(), [&](auto a, auto b) { return scores[a] > scores[b]; });
        std::stable_sort(by_target.begin(), by_target.end(), [&](auto a, auto b) { return targets[a] > targets[b]; });
        // -0.0 is the exact identity of floating addition, so the first term passes through with
        // its bits unchanged.
        double dcg = -0.0;
        double idcg = -0.0;
        double hits = 0.0;
        double precision_sum = 0.0;
        double reciprocal = 0.0;
        for (std::size_t position = 0; position < size; ++position) {
            // Position 0 is discounted by 1 and position 1 by 1 / log2(3) ≈ 0.631.
            const double discount = 1.0 / std::log2(static_cast<double>(position) + 2.0);
            // Exponential gain: target 3 gives 2^3 - 1 = 7, and target 0 gives 0.
            dcg += discount * (std::exp2(targets[by_score[position]]) - 1.0);
            idcg += discount * (std::exp2(targets[by_target[position]]) - 1.0);
            if (targets[by_score[position]] > 0.0) {
                hits += 1.0;
                precision_sum += hits / static_cast<double>(position + 1);
                // Only the first relevant position sets the reciprocal rank; a group with no
                // relevant row keeps 0.
                if (reciprocal == 0.0) reciprocal = 1.0 / static_cast<double>(position + 1);
            }
        }
        // A group whose ideal DCG is not positive adds 0 but is still counted in the divisor 500.
        ndcg += idcg > 0.0 ? dcg / idcg : 0.0;
        map += hits > 0.0 ? precision_sum / hits : 0.0;
        mrr += reciprocal;
        start += size;
    }
    const auto values = ranking_metrics(targets, scores, groups);
    // Exact equality: the means are sums in group order divided once by the group count.
    EXPECT_EQ(values.ndcg, ndcg / 500.0);
    EXPECT_EQ(values.map, map / 500.0);
    EXPECT_EQ(values.mrr, mrr / 500.0);
    EXPECT_EQ(values.ndcg, ranking_ndcg(targets, scores, groups, std::nullopt));
    EXPECT_EQ(values.map, mean_average_precision(targets, scores, groups));
    EXPECT_EQ(values.mrr, mean_reciprocal_rank(targets, scores, groups));

    // A fit prepares the targets once and scores them every round: the same bits as the plain call.
    const RankingMetricTargets prepared = prepare_ranking_metric_targets(targets, groups);
    // The prepared path takes the targets again next to the scores.
    EXPECT_EQ(ranking_metrics(prepared, targets, scores), values);
    std::vector<double> later_scores(scores.size());
    // New scores against the same prepared targets must still match a fresh call.
    for (std::size_t row = 0; row < scores.size(); ++row) later_scores[row] = std::sin(static_cast<double>(row) * 0.7);
    EXPECT_EQ(ranking_metrics(prepared, targets, later_scores), ranking_metrics(targets, later_scores, groups));
}

TEST(RankingMetrics, WorkedCases) {
    // Targets (3, 0, 1), scores (0.1, 0.9, 0.5): order 1, 2, 0.
    const std::vector<double> t{3, 0, 1};
    const std::vector<double> s{0.1, 0.9, 0.5};
    const Groups one{3};
    EXPECT_DOUBLE_EQ(mean_reciprocal_rank(t, s, one), 0.5);
    // The score order puts row 1 (target 0) first, row 2 (target 1) second and row 0 (target 3)
    // third. The first hit is at position 2, so MRR is 1/2; the hits at positions 2 and 3 give
    // precisions 1/2 and 2/3, averaged over 2 hits.
    EXPECT_DOUBLE_EQ(mean_average_precision(t, s, one), (1.0 / 2 + 2.0 / 3) / 2);
    // Single-row group with target 2.
    const auto single = ranking_metrics(std::vector<double>{2}, std::vector<double>{0}, Groups{1});
    EXPECT_EQ(single, (RankingMetricValues{1, 1, 1}));
    // Tie between an irrelevant earlier row and a relevant later row: the earlier ranks first.
    EXPECT_DOUBLE_EQ(mean_reciprocal_rank(std::vector<double>{0, 1}, std::vector<double>{0.5, 0.5}, Groups{2}), 0.5);
    // A group without a positive target counts 0 in every mean.
    const auto mixed = ranking_metrics(std::vector<double>{1, 0, 0, -1}, std::vector<double>{1, 0, 1, 0}, Groups{2, 2});
    EXPECT_EQ(mixed, (RankingMetricValues{0.5, 0.5, 0.5}));
}

TEST(RankingMetrics, ErrorsInOrder) {
    struct Case {
        std::vector<double> targets;
        std::vector<double> scores;
        Groups groups;
        const char* message;
    };
    // Each case passes every earlier check and fails one, so the messages fix the order of the
    // checks. For example, scores are checked before the empty groups, and the target size limit
    // only after all group checks.
    const std::vector<Case> cases{
        {{}, {}, {1}, "ranking targets must not be empty"},
        {{1, NAN}, {0, 0}, {2}, "ranking targets must be finite"},
        {{1, 0}, {0}, {2}, "ranking scores length must match target length"},
        {{1, 0}, {0, INFINITY}, {}, "ranking scores must be finite"},
        {{1, 0}, {0, 0}, {}, "ranking groups must not be empty"},
        {{1, 0, 1, 0}, {0, 0, 0, 0}, {2, 0, 2}, "ranking group sizes must be positive"},
        {{1, 0, 1, 0}, {0, 0, 0, 0}, {2, 3}, "ranking group sizes sum to 5, but there are 4 rows"},
        {{2000, 0}, {0, 1}, {2}, "ranking targets must be below 1024 so that the gain 2^target - 1 is finite"},
    };
    for (const auto& c : cases) {
        expect_invalid_input([&] { ranking_metrics(c.targets, c.scores, c.groups); }, c.message);
    }
    // The single metrics do not look at the scores' values.
    EXPECT_NO_THROW(mean_reciprocal_rank(std::vector<double>{1}, std::vector<double>{NAN}, Groups{1}));
    expect_invalid_input([] { validate_ranking_targets(std::vector<double>{}); }, "ranking targets must not be empty");
    // Both calls report 2^64 - 1, not the wrapped sums 1 and 3.
    expect_invalid_input([] { validate_group_sizes(Groups{UINT64_MAX, 2}, 3); },
                         "ranking group sizes sum to 18446744073709551615, but there are 3 rows");
    // (2^64 - 1) + 4 wraps to exactly the row count: only the overflow check refuses it.
    expect_invalid_input([] { validate_group_sizes(Groups{UINT64_MAX, 4}, 3); },
                         "ranking group sizes sum to 18446744073709551615, but there are 3 rows");
}

}  // namespace
}  // namespace ferrolinde::core
