/*
 * Tests the alias table. The outcome probabilities implied by its prob and alias columns must
 * equal each weight divided by the total. Dyadic weights must give the exact columns of Vose's
 * construction. Sampling compares a column's prob with the uniform draw before falling to that
 * column's alias. Empty, non-finite, negative and massless weights are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "neural/node2vec/alias_table.hpp"
#include "node2vec_test_helpers.hpp"

namespace ferrolinde::neural {
namespace {

using testing::neural_error_of;

// The probability of each outcome implied by the columns: (prob_i + sum over columns j that alias
// to i of (1 - prob_j)) / n.
std::vector<double> implied_probabilities(const AliasTable& table) {
    const std::size_t count = table.size();
    std::vector<double> probabilities(count, 0.0);
    for (std::size_t column = 0; column < count; ++column) {
        // Each column keeps its own prob, and the remainder of the column goes to its alias.
        probabilities[column] += table.prob()[column];
        if (table.alias()[column] != column) probabilities[table.alias()[column]] += 1.0 - table.prob()[column];
    }
    for (double& probability : probabilities) probability /= static_cast<double>(count);
    return probabilities;
}

class AliasProbabilities : public ::testing::TestWithParam<std::vector<float>> {};

TEST_P(AliasProbabilities, EqualWeightOverTotal) {
    const std::vector<float> weights = GetParam();
    const AliasTable table(weights);
    // Summed from 0.0, so the total is accumulated in double, like the implied probabilities.
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    const auto implied = implied_probabilities(table);
    for (std::size_t index = 0; index < weights.size(); ++index) {
        EXPECT_NEAR(implied[index], weights[index] / total, 1e-6) << index;
    }
}

// Dyadic weights are exact in single precision, so their columns are exact too.
TEST(AliasTable, DyadicWeightsGiveExactColumns) {
    // The total is 8, so the expected probabilities are 1/8, 3/8, 0 and 4/8.
    const std::vector<float> weights = {1.0f, 3.0f, 0.0f, 4.0f};
    const AliasTable table(weights);
    const auto implied = implied_probabilities(table);
    EXPECT_EQ(implied, (std::vector<double>{0.125, 0.375, 0.0, 0.5}));
    // Vose's stacks, popped from the top: small {0, 2}, large {1, 3}; 2 takes 3, 3 drops to 1, 0
    // takes 3, 3 drops to 0.5 and takes 1, and 1 is left whole.
    EXPECT_EQ(std::vector<float>(table.prob().begin(), table.prob().end()), (std::vector<float>{0.5f, 1.0f, 0.0f, 0.5f}));
    EXPECT_EQ(std::vector<std::uint64_t>(table.alias().begin(), table.alias().end()),
              (std::vector<std::uint64_t>{3, 1, 3, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    AliasTable, AliasProbabilities,
    ::testing::Values(std::vector<float>{1.0f}, std::vector<float>{0.1f, 0.2f, 0.7f},
                      std::vector<float>{5.0f, 0.0f, 0.0f, 1.0f, 2.5f}, std::vector<float>{1e-30f, 1.0f},
                      std::vector<float>{3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f, 3.0f},
                      std::vector<float>{0.9f, 0.05f, 0.03f, 0.01f, 0.005f, 0.005f}));

// sample(column, draw) returns the column when the draw is below its prob, otherwise the alias.
// Column 0 (prob 0.5) keeps 0.25 but gives 0.5 to alias 3. Column 2 (prob 0) always goes to its
// alias 3. Column 1 (prob 1.0) keeps 0.999.
TEST(AliasTable, SamplesColumnThenAlias) {
    const AliasTable table(std::vector<float>{1.0f, 3.0f, 0.0f, 4.0f});
    EXPECT_EQ(table.sample(0, 0.25f), 0u);
    EXPECT_EQ(table.sample(0, 0.5f), 3u);  // prob 0.5 is not above 0.5
    EXPECT_EQ(table.sample(2, 0.0f), 3u);
    EXPECT_EQ(table.sample(3, 0.999f), 1u);
    EXPECT_EQ(table.sample(1, 0.999f), 1u);
}

// NaN, infinity and negative weights share one message. All-zero weights, including negative zero,
// fail the mass check. A negative zero beside a positive weight is accepted, so −0.0 does not
// count as negative; "no error" is what neural_error_of returns when nothing is thrown.
TEST(AliasTable, Refusals) {
    const auto build = [](std::vector<float> weights) { return neural_error_of([&] { AliasTable table(weights); }); };
    EXPECT_EQ(build({}), "invalid argument: alias sampler requires at least one weight");
    EXPECT_EQ(build({1.0f, NAN}), "invalid argument: alias sampler weights must be finite and non-negative");
    EXPECT_EQ(build({1.0f, INFINITY}), "invalid argument: alias sampler weights must be finite and non-negative");
    EXPECT_EQ(build({1.0f, -0.5f}), "invalid argument: alias sampler weights must be finite and non-negative");
    EXPECT_EQ(build({0.0f, -0.0f}), "invalid argument: alias sampler weights must have positive total mass");
    EXPECT_EQ(build({-0.0f, 2.0f}), "no error");
}

}  // namespace
}  // namespace ferrolinde::neural
