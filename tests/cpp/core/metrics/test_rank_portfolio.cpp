/*
 * Tests the ranking metrics behind a long/short portfolio. These cover bucketing values by rank,
 * hit rates between observed and predicted buckets, and choosing extreme assets for equal-weight
 * long and short sides. They also cover a Dirichlet confusion table mixed toward uniform by a
 * shrinkage factor, and per-asset rank probability scores combined with the portfolio summary into
 * a decision loss. Many cases fix which validation message wins when several inputs are bad.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/metrics/rank_portfolio.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using Matrix = std::vector<std::vector<double>>;
using BucketPairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(RankBuckets, WorkedCases) {
    // Each bucket is floor(rank * bucket_count / n), with ranks counted from 0 in ascending order.
    // For {3, 1, 2} the ranks 2, 0 and 1 give 10/3 -> 3, 0 and 5/3 -> 1.
    EXPECT_EQ(rank_buckets(std::vector<double>{3, 1, 2}, 5), (std::vector<std::uint64_t>{3, 0, 1}));
    // Ties keep input order, and on the next lines -0.0 ranks below 0.0.
    EXPECT_EQ(rank_buckets(std::vector<double>{1, 1}, 2), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(rank_buckets(std::vector<double>{4, -2, 7}, 1), (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(rank_buckets(std::vector<double>{0.0, -0.0}, 2), (std::vector<std::uint64_t>{1, 0}));
    EXPECT_TRUE(rank_buckets({}, 3).empty());
    expect_invalid_input([] { rank_buckets(std::vector<double>{1}, 0); }, "bucket_count must be positive");
    expect_invalid_input([] { rank_buckets(std::vector<double>{NAN}, 2); }, "rank bucket values must be finite");
}

TEST(RankHitRates, CountsAndRates) {
    // Only the pair (4, 4) agrees, one of two, which gives the 0.5 values.
    const auto rates = rank_hit_rates(BucketPairs{{0, 4}, {4, 4}}, 5);
    EXPECT_EQ(rates, (RankHitRates{2, 0.5, 0.5, 2, 0.5}));
    // An empty list gives the default-built result.
    EXPECT_EQ(rank_hit_rates(BucketPairs{}, 3), RankHitRates{});
    expect_invalid_input([] { rank_hit_rates(BucketPairs{}, 0); }, "bucket_count must be positive");
    // Bucket 5 is outside the valid range 0..4 for five buckets.
    expect_invalid_input([] { rank_hit_rates(BucketPairs{{1, 5}}, 5); },
                         "observed and predicted buckets must be inside bucket_count");
}

// Asset i has id "a<i>", an actual return of 0.01 * i and a predicted return of (i * 7) % n. Since
// 7 shares no factor with 10 or 4, the predictions for those sizes are a permutation of 0..n-1.
std::vector<RankAssetRow> assets(std::size_t n) {
    std::vector<RankAssetRow> rows;
    for (std::size_t index = 0; index < n; ++index) {
        rows.push_back({"a" + std::to_string(index), 0.01 * static_cast<double>(index),
                        static_cast<double>((index * 7) % n)});
    }
    return rows;
}

TEST(ExtremePortfolio, TenAssetsTakeTwoPerSide) {
    // Ten assets give two per side with weights of plus or minus 0.25, so the net exposure is 0
    // and the gross exposure is 1.
    const auto decisions = extreme_portfolio_decisions(assets(10));
    ASSERT_EQ(decisions.size(), 4u);
    std::vector<PortfolioDecision> plain;
    // The fields are copied without the id so the decisions can be passed to portfolio_summary.
    for (const auto& decision : decisions) plain.push_back({decision.side, decision.weight, decision.actual_return, decision.predicted_return});
    EXPECT_EQ(decisions[0].side, PortfolioSide::Long);
    EXPECT_EQ(decisions[1].side, PortfolioSide::Long);
    // Within a side the decisions are ordered by id, so a4 comes before a7 even though a7 has the
    // higher prediction.
    EXPECT_LT(decisions[0].series_id, decisions[1].series_id);
    EXPECT_EQ(decisions[2].weight, -0.25);
    const auto summary = portfolio_summary(plain);
    EXPECT_EQ(summary.long_count, 2u);
    EXPECT_EQ(summary.net_exposure, 0.0);
    EXPECT_EQ(summary.gross_exposure, 1.0);
    // Predicted returns (i * 7) % 10: the highest, 9 and 8, belong to a7 and a4.
    EXPECT_EQ(decisions[0].series_id, "a4");
    EXPECT_EQ(decisions[1].series_id, "a7");
}

TEST(ExtremePortfolio, SmallLists) {
    // Four assets give one per side at plus or minus 0.5.
    const auto four = extreme_portfolio_decisions(assets(4));
    ASSERT_EQ(four.size(), 2u);
    EXPECT_EQ(four[0].weight, 0.5);
    EXPECT_EQ(four[1].weight, -0.5);
    const std::vector<RankAssetRow> one{{"x", 0.1, 0.2}};
    // A single asset is taken on both sides, long at 0.5 and short at -0.5.
    const auto single = extreme_portfolio_decisions(one);
    ASSERT_EQ(single.size(), 2u);
    EXPECT_EQ(single[0], (RankPortfolioDecision{"x", PortfolioSide::Long, 0.5, 0.1, 0.2}));
    EXPECT_EQ(single[1], (RankPortfolioDecision{"x", PortfolioSide::Short, -0.5, 0.1, 0.2}));
    // A space followed by a Unicode whitespace character counts as blank, so the id check trims
    // more than ASCII spaces.
    const std::vector<RankAssetRow> blank{{" \u3000", 0.1, 0.2}};
    expect_invalid_input([&] { extreme_portfolio_decisions(blank); }, "rank portfolio portfolio asset ids must be non-empty");
}

TEST(RankCalibration, DirichletCountsAndShrinkage) {
    // With no pairs every row is uniform at 1/K and the shrinkage is 0, and the metadata names the
    // uniform fallback.
    const auto empty = rank_probability_calibration({}, {}, 2, 0);
    EXPECT_EQ(empty.probabilities, (Matrix{{0.5, 0.5}, {0.5, 0.5}}));
    EXPECT_EQ(empty.shrinkage, 0.0);
    EXPECT_EQ(empty.metadata.fallback, "uniform_when_no_validation_support");
    EXPECT_EQ(empty.metadata.method, "dirichlet_confusion_with_uniform_shrinkage");
    const std::vector<std::uint64_t> actual{0, 1, 1};
    const std::vector<std::uint64_t> predicted{0, 0, 1};
    // Rows are indexed by predicted bucket, and each count has 1 added. Predicted 0 saw actual 0
    // and actual 1 once each, giving (1 + 1) / (2 + 2) = 0.5. Predicted 1 saw actual 1 once,
    // giving (1 + 1) / (1 + 2) = 2/3. The shrinkage of 0.5 is reported alongside the table but is
    // not applied to it.
    const auto fitted = rank_probability_calibration(actual, predicted, 2, 40);
    EXPECT_EQ(fitted.shrinkage, 0.5);
    EXPECT_EQ(fitted.metadata.shrinkage_to_confusion, 0.5);
    EXPECT_EQ(fitted.metadata.fallback, "none");
    EXPECT_DOUBLE_EQ(fitted.probabilities[0][0], 0.5);
    EXPECT_DOUBLE_EQ(fitted.probabilities[1][1], 2.0 / 3.0);
    expect_invalid_input([&] { rank_probability_calibration(actual, std::vector<std::uint64_t>{0}, 2, 0); },
                         "actual and predicted bucket lists must have the same length");
    expect_invalid_input([&] { rank_probability_calibration(std::vector<std::uint64_t>{2}, std::vector<std::uint64_t>{0}, 2, 0); },
                         "actual and predicted buckets must be inside bucket_count");
    // The K x K table is sized before it is made: 2^17 buckets would fill 128 GiB row by row.
    for (const std::uint64_t buckets : {std::uint64_t{8193}, std::uint64_t{1} << 17, std::uint64_t{1} << 63}) {
        expect_invalid_input([&] { rank_probability_calibration(actual, predicted, buckets, 0); },
                             "bucket_count is too large");
    }
    // 512 buckets are still accepted, and the result is a uniform table with 512 rows.
    EXPECT_EQ(rank_probability_calibration({}, {}, 512, 0).probabilities.size(), 512u);
}

TEST(RankCalibration, CalibratedProbabilities) {
    const Matrix calibration{{0.7, 0.2, 0.1}, {0.2, 0.6, 0.2}, {0.1, 0.2, 0.7}};
    // The result mixes the calibration row with uniform: 0.5 * 0.7 + 0.5 / 3 = 0.51667, and
    // likewise 0.1 + 1/6 and 0.05 + 1/6.
    const auto p = calibrated_rank_bucket_probabilities(0, 3, calibration, 0.5);
    EXPECT_NEAR(p[0], 0.5166666666666667, 1e-15);
    EXPECT_NEAR(p[1], 0.2666666666666667, 1e-15);
    EXPECT_NEAR(p[2], 0.2166666666666667, 1e-15);
    // Row sums are checked with a tolerance that accepts an excess of 1e-10 but not 1e-8.
    const Matrix slightly_over{{0.5, 0.5 + 1e-10}, {0.5, 0.5}};
    EXPECT_NO_THROW(calibrated_rank_bucket_probabilities(0, 2, slightly_over, 1.0));
    const Matrix too_much{{0.5, 0.5 + 1e-8}, {0.5, 0.5}};
    struct Case {
        std::uint64_t bucket;
        std::uint64_t count;
        Matrix matrix;
        double shrinkage;
        const char* message;
    };
    // too_much is reused so that its bad row sum is reported only after every other check passes.
    // This puts the bucket, shrinkage, shape and value checks ahead of the sum check.
    const std::vector<Case> cases{
        {0, 0, {}, 0.5, "bucket_count must be positive"},
        {2, 2, too_much, 0.5, "predicted_bucket must be inside bucket_count"},
        {0, 2, too_much, 1.5, "shrinkage must be finite and between 0 and 1"},
        {0, 3, too_much, 0.5, "calibration probability rows must match bucket_count"},
        {0, 2, {{1.0}, {0.5, 0.5}}, 0.5, "calibration probability columns must match bucket_count"},
        {0, 2, {{-0.5, 1.5}, {0.5, 0.5}}, 0.5, "calibration probabilities must be finite and non-negative"},
        {0, 2, too_much, 0.5, "calibration probability rows must sum to 1"},
    };
    for (const auto& c : cases) {
        expect_invalid_input([&] { calibrated_rank_bucket_probabilities(c.bucket, c.count, c.matrix, c.shrinkage); }, c.message);
    }
}

TEST(RankPortfolioSummary, ScoresAssetsWithRps) {
    const std::vector<RankAssetRow> rows{{"a", 0.03, 0.02}, {"b", -0.01, 0.01}, {"c", 0.02, -0.02}};
    const Matrix calibration{{0.6, 0.4}, {0.3, 0.7}};
    const auto summary = rank_portfolio_summary(rows, 2, calibration, 1.0);
    ASSERT_EQ(summary.assets.size(), 3u);
    // Actual buckets: b=0, c=0, a=1; predicted: c=0, b=0, a=1.
    EXPECT_EQ(summary.assets[0].observed_rank_bucket, 1u);
    EXPECT_EQ(summary.assets[0].predicted_rank_bucket, 1u);
    // RPS with two buckets: (C_0 - [0 >= o])^2.
    EXPECT_DOUBLE_EQ(summary.assets[0].rps, 0.3 * 0.3);
    EXPECT_DOUBLE_EQ(summary.assets[1].rps, (0.6 - 1) * (0.6 - 1));
    EXPECT_DOUBLE_EQ(summary.mean_rps, (0.09 + 0.16 + 0.16) / 3);
    EXPECT_EQ(summary.asset_count, 3u);
    // With three assets one goes to each side. Asset a, with the highest prediction, is long at
    // 0.5, and asset c, with the lowest, is short at -0.5, so the net return weighs their actual
    // returns.
    EXPECT_EQ(summary.portfolio.long_count, 1u);
    EXPECT_DOUBLE_EQ(summary.portfolio.net_return, 0.03 * 0.5 + 0.02 * -0.5);
    // The last argument scales the mean RPS, and the portfolio's net return is subtracted from it.
    EXPECT_DOUBLE_EQ(rank_portfolio_decision_loss(rows, 2, calibration, 1.0, 2.0),
                     2.0 * summary.mean_rps - summary.portfolio.net_return);
}

TEST(RankPortfolioSummary, EdgeCases) {
    // With no assets the result is empty even with zero buckets and no calibration table.
    EXPECT_TRUE(rank_scored_assets({}, 0, {}, 2.0).empty());
    // An empty asset list has no finite mean RPS, so the decision loss refuses it.
    expect_invalid_input([] { rank_portfolio_decision_loss({}, 2, {}, 0.5, 1.0); },
                         "rank portfolio rank probability score must be finite");
    expect_invalid_input([] { rank_portfolio_decision_loss({}, 2, {}, 0.5, -1.0); },
                         "rank portfolio RPS tie-break weight must be finite and non-negative");
    expect_invalid_input([] { rank_portfolio_summary({}, 0, {}, 0.5); }, "bucket_count must be positive");
    const std::vector<RankAssetRow> bad{{"a", NAN, 0}};
    expect_invalid_input([&] { rank_scored_assets(bad, 2, {}, 0.5); }, "rank portfolio rank-scored asset returns must be finite");
    // portfolio_summary rejects an infinite weight on its own, without any ranking inputs.
    std::vector<PortfolioDecision> decisions{{PortfolioSide::Long, INFINITY, 0, 0}};
    expect_invalid_input([&] { portfolio_summary(decisions); }, "rank portfolio decision weights and returns must be finite");
}

}  // namespace
}  // namespace ferrolinde::core
