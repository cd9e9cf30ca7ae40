/*
 * Tests the weighted statistics and the loss configuration. The weighted quantile sorts values,
 * walks a running weight and returns the first value whose running weight reaches q times the
 * total. It is checked against worked numbers and against a sort-based reference for unit weights,
 * where it takes a separate selection path. The tests also cover sample weight resolution, node
 * losses for squared, absolute and quantile loss, Huber IRLS weights, and the LossConfig negative
 * gradient and initial prediction for each loss kind.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/loss/loss_config.hpp"
#include "core/loss/weighted_statistics.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(WeightedQuantile, WorkedNumbers) {
    struct Case {
        std::vector<double> values;
        std::vector<double> weights;
        double q;
        double expected;
    };
    // For {3, 1, 2} with q 0.34 the target is 1.02, which the first weight of 1 misses, so the
    // answer is 2, while q 0.33 gives 0.99 and the answer is 1. A q below 0 picks the first sorted
    // value and a q above 1 picks the last. Empty input or zero total weight gives 0. NaN and
    // infinity are left out together with their weights, leaving 7 as the only weighted value.
    // With a NaN q, {4, 1} gives 1, the last value in input order rather than the largest.
    const std::vector<Case> cases = {
        {{3, 1, 2}, {1, 1, 1}, 0.5, 2},
        {{3, 1, 2}, {1, 1, 1}, 0.34, 2},
        {{3, 1, 2}, {1, 1, 1}, 0.33, 1},
        {{1, 2}, {1, 1}, 0.5, 1},
        {{5, 4, 9}, {1, 1, 1}, 0.0, 4},
        {{5, 4, 9}, {1, 1, 1}, -3.0, 4},
        {{5, 4, 9}, {1, 1, 1}, 7.0, 9},
        {{}, {}, 0.5, 0},
        {{1, 2}, {0, 0}, 0.5, 0},
        {{nan, inf, 7, 3}, {5, 5, 1, 0}, 0.5, 7},
        {{1, 2, 3}, {1, 1}, 1.0, 2},   // paired over the shorter list
        {{1, 2, 3}, {1, 1, 1}, nan, 3}, // NaN target never reached: last value
        {{4, 1}, {1, 1}, nan, 1},
        {{1, 10}, {3, 1}, 0.75, 1},
        {{1, 10}, {3, 1}, 0.76, 10},
        {{0.0, -0.0}, {1, 1}, 0.5, -0.0},
    };
    for (const auto& c : cases) {
        const double got = weighted_quantile(c.values, c.weights, c.q);
        EXPECT_EQ(got, c.expected) << c.q;
        // The sign is checked separately because EXPECT_EQ treats -0.0 and 0.0 as equal, and the
        // last case expects -0.0 to sort first.
        EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
    }
    // Without weights every row counts 1, so {1, 2} at q 0.5 reaches its target of 1 on the first
    // value and returns the lower middle.
    EXPECT_EQ(weighted_median(std::vector<double>{1, 2}, std::nullopt), 1.0);
}

// Unit weights take a selection instead of the sort: the same value, sign of zero included, for
// targets that land exactly on a position and between positions, with many ties.
TEST(WeightedQuantile, UnitWeightsMatchTheSortedWalk) {
    std::mt19937_64 engine(5);
    const std::vector<double> levels = {-0.0, 0.0, 0.5, 1.5, -2.0, 3.25, 1e300};
    std::uniform_int_distribution<std::size_t> pick(0, levels.size() - 1);
    for (const std::size_t n : {1u, 2u, 3u, 7u, 8u, 100u, 1001u}) {
        for (const double q : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 0.999, 1.0}) {
            std::vector<double> values(n);
            for (double& value : values) value = levels[pick(engine)];
            // The reference: stable sort under the total order, then the running-weight walk.
            std::vector<double> sorted = values;
            // The comparator puts -0.0 ahead of 0.0 even though they compare equal. The stable
            // sort keeps all other ties in input order.
            std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) {
                return (std::signbit(a) && !std::signbit(b) && a == b) || a < b;
            });
            // With unit weights, position p has a running weight of p + 1. For n 8, q 0.1 gives a
            // target of 0.8 and picks sorted[0], and q 0.25 gives exactly 2 and picks sorted[1].
            const double target = q * static_cast<double>(n);
            double expected = sorted.back();
            for (std::size_t position = 0; position < n; ++position) {
                if (static_cast<double>(position + 1) >= target) {
                    expected = sorted[position];
                    break;
                }
            }
            const double got = weighted_quantile(values, std::vector<double>(n, 1.0), q);
            EXPECT_EQ(got, expected) << n << " rows, q " << q;
            EXPECT_EQ(std::signbit(got), std::signbit(expected)) << n << " rows, q " << q;
        }
    }
}

TEST(ResolveSampleWeights, Cases) {
    // Absent weights become n ones. Given weights, -0.0 included, come back unchanged.
    EXPECT_EQ(resolve_sample_weights(std::nullopt, 3), (std::vector<double>{1, 1, 1}));
    const std::vector<double> given{0.5, -0.0, 0.0};
    EXPECT_EQ(resolve_sample_weights(given, 3), given);
    expect_invalid_input([&] { resolve_sample_weights(given, 2); }, "sample_weight length must match y");
    // A negative, NaN or infinite entry is each rejected with the same message.
    for (double bad : {-1.0, nan, inf}) {
        const std::vector<double> weights{1.0, bad};
        expect_invalid_input([&] { resolve_sample_weights(weights, 2); }, "sample weights must be finite and non-negative");
    }
}

TEST(NodeLosses, HandComputed) {
    const std::vector<double> values{1.0, 2.0, 10.0, 4.0};
    const std::vector<double> weights{1.0, 1.0, 2.0, 0.0};
    const std::vector<std::uint64_t> rows{0, 1, 2, 3};
    // Mean = (1 + 2 + 20) / 4 = 5.75.
    EXPECT_DOUBLE_EQ(weighted_sse(values, weights, rows), 4.75 * 4.75 + 3.75 * 3.75 + 2 * 4.25 * 4.25);
    // Weighted median: sorted 1(1), 2(1), 10(2), target 2 -> 2; zero-weight row adds 0.
    EXPECT_DOUBLE_EQ(absolute_node_loss(values, weights, rows), 1.0 + 0.0 + 16.0);
    // alpha 0.9: target 3.6 -> 10; rho(d) = 0.9 d for d >= 0 else -0.1 d.
    EXPECT_DOUBLE_EQ(quantile_node_loss(values, weights, rows, 0.9), 0.1 * 9 + 0.1 * 8 + 0.0);
    // An empty row set gives 0 for both losses.
    EXPECT_EQ(weighted_sse(values, weights, {}), 0.0);
    EXPECT_EQ(absolute_node_loss(values, weights, {}), 0.0);
    const std::vector<std::uint64_t> zero_row{3};
    // A node whose only row has zero weight still gives a loss of 0.
    EXPECT_EQ(weighted_sse(values, weights, zero_row), 0.0);
}

TEST(HuberIrlsWeights, Examples) {
    // Zero residuals keep full weight.
    EXPECT_EQ(huber_irls_weights(std::vector<double>{0, 0, 0}, 1.345), (std::vector<double>{1, 1, 1}));
    // The residuals 1 and -1 keep weight 1, while the outlier 10 is down-weighted.
    const auto weights = huber_irls_weights(std::vector<double>{1, -1, 10}, 1.0);
    EXPECT_EQ(weights[0], 1.0);
    EXPECT_EQ(weights[1], 1.0);
    EXPECT_NEAR(weights[2], 0.14826, 1e-15);
}

TEST(LossConfig, NegativeGradientAndInitialPrediction) {
    const LossConfig huber = HuberLossConfig{1.5};
    // The residual is the first argument minus the second, and Huber clips the residual of 9 to
    // plus or minus delta.
    EXPECT_EQ(huber.negative_gradient(10.0, 1.0), 1.5);
    EXPECT_EQ(huber.negative_gradient(-10.0, 1.0), -1.5);
    const LossConfig quantile = QuantileLossConfig{0.9};
    // Quantile loss returns alpha when the first argument is above the second and alpha - 1 when
    // they are equal, so an exact hit is counted as below.
    EXPECT_EQ(quantile.negative_gradient(1.0, 1.0), 0.9 - 1.0);
    EXPECT_EQ(quantile.negative_gradient(2.0, 1.0), 0.9);
    // The default squared loss returns the raw residual, 3 - 1 = 2.
    EXPECT_EQ(LossConfig().negative_gradient(3.0, 1.0), 2.0);

    const std::vector<double> targets{1.0, 2.0};
    const std::vector<double> zero{0.0, 0.0};
    // L1 starts from the weighted median, the lower middle 1, and the default starts from the mean
    // 1.5. Zero total weight gives 0 for both.
    EXPECT_EQ(LossConfig(LossConfig::L1{}).initial_prediction(targets, std::nullopt), 1.0);
    EXPECT_EQ(LossConfig().initial_prediction(targets, std::nullopt), 1.5);
    EXPECT_EQ(LossConfig().initial_prediction(targets, zero), 0.0);
    EXPECT_EQ(LossConfig(LossConfig::L1{}).initial_prediction(targets, zero), 0.0);
    expect_invalid_input([&] { LossConfig().initial_prediction(std::vector<double>{nan}, std::nullopt); },
                         "objective targets must be finite");
    expect_invalid_input([&] { LossConfig().initial_prediction(targets, std::vector<double>{1.0}); },
                         "objective weight length 1 does not match 2 targets");
    // alpha 1 is rejected because the allowed interval is open at both ends.
    expect_invalid_input([&] { LossConfig(QuantileLossConfig{1.0}).initial_prediction(targets, std::nullopt); },
                         "quantile alpha must be finite and in (0, 1)");
    EXPECT_EQ(loss_config_name(LogL2LossConfig{1.0}), "LogL2");
}

}  // namespace
}  // namespace ferrolinde::core
