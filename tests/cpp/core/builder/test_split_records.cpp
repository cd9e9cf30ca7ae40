/*
 * Tests the split-selection rules. offer_candidate either keeps the best SplitCandidate already
 * held or replaces it with an offered one, and a table of cases pins down which happens. Smaller
 * tests cover the weighted squared-error helper, the length of a wrapped periodic interval, and an
 * ordering key that separates the two zeros.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tree/builder/split_records.hpp"

namespace ferrolinde::core {
namespace {

// Fixed splits for the table. Only their kind matters, except that periodic takes a start and an
// end so that lengths can differ over a period of 24.
Split axis() { return Split::Axis{0, 0.5, true}; }
Split diagonal() { return Split::Diagonal2D{0, 1, 1.0, 1.0, 0.0, true}; }
Split gaussian() { return Split::Gaussian2D{0, 1, 0.0, 0.0, 1.0, true}; }
Split periodic(double start, double end) { return Split::PeriodicInterval{0, 24.0, start, end, true}; }

struct OfferCase {
    std::string name;
    Split incumbent;
    double incumbent_gain;
    Split candidate;
    double candidate_gain;
    bool replaces;
};

class OfferRule : public ::testing::TestWithParam<OfferCase> {};

TEST_P(OfferRule, DecidesAsTheRuleSays) {
    const OfferCase& c = GetParam();
    std::optional<SplitCandidate> best = SplitCandidate(c.incumbent, c.incumbent_gain);
    offer_candidate(best, SplitCandidate(c.candidate, c.candidate_gain));
    ASSERT_TRUE(best.has_value());
    // A replacement shows as the held value becoming exactly the candidate's split and gain. Every
    // case offers a split that differs from the incumbent, so a kept incumbent never passes this
    // equality.
    EXPECT_EQ(best->split == c.candidate && best->gain == c.candidate_gain, c.replaces);
}

// At an incumbent gain of 3, a lift of 5e-13 still counts as a tie, while 2e-12 wins. A diagonal
// or Gaussian split challenging an axis split at gain 10 loses at 10.5 and at 11.0 and wins only
// at 11.01. Among two-dimensional splits, or going back to an axis split, the small margin is
// enough. On equal gain, the periodic interval that is shorter modulo 24 wins: 22 to 1 spans 3 and
// beats 2 to 10, which spans 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, OfferRule,
    ::testing::Values(
        OfferCase{"equal_gain_keeps_incumbent", axis(), 3.0, Split::Axis{1, 0.5, true}, 3.0, false},
        OfferCase{"within_margin_keeps_incumbent", axis(), 3.0, Split::Axis{1, 0.5, true}, 3.0 + 5e-13, false},
        OfferCase{"beyond_margin_replaces", axis(), 3.0, Split::Axis{1, 0.5, true}, 3.0 + 2e-12, true},
        OfferCase{"diagonal_needs_ten_percent", axis(), 10.0, diagonal(), 10.5, false},
        OfferCase{"diagonal_beyond_ten_percent", axis(), 10.0, diagonal(), 11.01, true},
        OfferCase{"gaussian_needs_ten_percent", axis(), 10.0, gaussian(), 11.0, false},
        OfferCase{"axis_over_diagonal_plain_margin", diagonal(), 10.0, axis(), 10.0 + 2e-12, true},
        OfferCase{"two_dimensional_among_themselves", diagonal(), 10.0, gaussian(), 10.0 + 2e-12, true},
        OfferCase{"tiny_gain_margin_floor", axis(), 0.0, diagonal(), 2e-13, true},
        OfferCase{"shorter_periodic_wins_tie", periodic(2.0, 10.0), 5.0, periodic(3.0, 4.0), 5.0 + 5e-13, true},
        OfferCase{"wrapping_periodic_measured_mod_period", periodic(2.0, 10.0), 5.0, periodic(22.0, 1.0), 5.0,
                  true},
        OfferCase{"longer_periodic_loses_tie", periodic(22.0, 1.0), 5.0, periodic(2.0, 10.0), 5.0, false},
        OfferCase{"equal_length_periodic_keeps_incumbent", periodic(1.0, 2.0), 5.0, periodic(3.0, 4.0), 5.0,
                  false}),
    [](const ::testing::TestParamInfo<OfferCase>& info) { return info.param.name; });

// An empty best accepts even a negative gain, and offering nothing leaves a held best in place.
TEST(OfferRule, EmptyBestTakesAnyCandidateAndNoneLeavesTheBest) {
    std::optional<SplitCandidate> best;
    offer_candidate(best, std::nullopt);
    EXPECT_FALSE(best.has_value());
    offer_candidate(best, SplitCandidate(axis(), -4.0));
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->gain, -4.0);
    offer_candidate(best, std::nullopt);
    EXPECT_EQ(best->gain, -4.0);
}

TEST(BinStatsSse, ClosedFormAndDegenerateWeights) {
    BinStats stats;
    stats.add(1.0, 1.0);
    stats.add(1.0, 3.0);
    // Values 1 and 3 with weight 1 each have mean 2, so the squared error is 1 + 1 = 2. The next
    // two cases expect 0 when the second field is zero or NaN.
    EXPECT_DOUBLE_EQ(sse(stats), 2.0);
    EXPECT_EQ(sse(BinStats{3, 0.0, 1.0, 5.0}), 0.0);
    EXPECT_EQ(sse(BinStats{3, std::numeric_limits<double>::quiet_NaN(), 1.0, 5.0}), 0.0);
}

TEST(PeriodicIntervalLength, WrapsIntoThePeriod) {
    // The order of the ends matters: 22 to 2 wraps past 24 and measures 4, while 2 to 22 measures
    // 20.
    EXPECT_DOUBLE_EQ(periodic_interval_length({0, 24.0, 22.0, 2.0, true}), 4.0);
    EXPECT_DOUBLE_EQ(periodic_interval_length({0, 24.0, 2.0, 22.0, true}), 20.0);
}

TEST(TotalOrderKey, OrdersNegativeZeroBeforePositiveZero) {
    // The key keeps the numeric order of doubles and also places -0.0 strictly below 0.0.
    EXPECT_LT(total_order_key(-1.0), total_order_key(-0.0));
    EXPECT_LT(total_order_key(-0.0), total_order_key(0.0));
    EXPECT_LT(total_order_key(0.0), total_order_key(1e-300));
    EXPECT_LT(total_order_key(-2.0), total_order_key(-1.0));
}

}  // namespace
}  // namespace ferrolinde::core
