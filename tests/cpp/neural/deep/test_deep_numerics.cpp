/*
 * Pins the deep-model numeric helpers to exact expected values. It checks the text fingerprint
 * against a hand-written reference, the seeded uniform matrix draws, and the pivoting linear
 * solver against Eigen's partial-pivot LU. It also checks the tanh network's sizes, refusals,
 * clamped logit start, CPU-versus-backend batch routing and folded linear weights. Backend cases
 * pass a stored selection that the running machine cannot serve, so they succeed only while the
 * workload stays on the CPU.
 */
#include <cmath>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "deep_test_helpers.hpp"
#include "neural/deep/linear_solve.hpp"
#include "neural/deep/random_matrix.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/deep/text_hash.hpp"

namespace ferrolinde::neural {
namespace {

using deep_testing::cpu_selection;
using deep_testing::metal_selection;
using deep_testing::neural_error_text;

// FNV-1a by hand, then XOR the number of distinct bytes.
std::uint64_t reference_fingerprint(const std::string& text) {
    // The reference keeps two pieces of state per call: the running hash and a table of byte
    // values already counted.
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    // Indexed by the unsigned byte, so values 128 to 255 are valid indices; zero-initialised on
    // every call.
    bool seen[256] = {};
    std::uint64_t distinct = 0;
    for (unsigned char byte : text) {
        hash ^= byte;
        // XOR first, then multiply, which is the FNV-1a order; swapping the two steps gives a
        // different hash.
        hash *= 0x100000001b3ULL;
        // The comma expression counts a byte value only the first time it appears, so "aab" gives
        // 2, not 3.
        if (!seen[byte]) ++distinct, seen[byte] = true;
    }
    // The distinct count is at most 256, so it only changes the low bits of the hash.
    return hash ^ distinct;
}

TEST(DeepTextHash, FingerprintAndSchemaHash) {
    // With no bytes the loop never runs and the count is 0, so the start constant comes back
    // unchanged.
    EXPECT_EQ(text_fingerprint(""), 0x14650fb0739d0383ULL);
    EXPECT_EQ(text_fingerprint("event"), reference_fingerprint("event"));
    // A repeated byte separates counting distinct values from counting length.
    EXPECT_EQ(text_fingerprint("aab"), reference_fingerprint("aab"));
    // The schema hash joins the name, the field count and the decimal fingerprint with colons.
    EXPECT_EQ(compute_schema_hash("event", 5), "event:5:" + std::to_string(reference_fingerprint("event")));
    // The divisor is 2^64, so the unit hash is the fingerprint scaled into [0, 1).
    EXPECT_EQ(text_unit_hash(""), static_cast<double>(0x14650fb0739d0383ULL) / 18446744073709551616.0);
    const double unit = text_unit_hash("a->b");
    EXPECT_GE(unit, 0.0);
    EXPECT_LT(unit, 1.0);
}

TEST(DeepRandomMatrix, SeededRowMajorDraws) {
    const auto matrix = random_uniform_matrix(2, 3, 0, 1.0);
    EXPECT_DOUBLE_EQ(matrix[0][0], -0.8435826902434123);
    // Exact equality pins the conversion: the top 53 bits of a 64-bit draw, times 2^-53 into [0,
    // 1), then mapped linearly onto [-scale, scale).
    EXPECT_EQ(matrix[0][0], static_cast<double>(0x14057b7ef767814fULL >> 11) * 0x1p-53 * 2.0 - 1.0);
    // The second draw continues the same generator, row-major.
    EXPECT_EQ(random_uniform_matrix(1, 4, 0, 2.0)[0][3] / 2.0, random_uniform_matrix(4, 1, 0, 1.0)[3][0]);
    // The draws depend only on the arguments, so a second call returns an identical matrix.
    EXPECT_EQ(matrix, random_uniform_matrix(2, 3, 0, 1.0));
    // 200 draws at scale 0.5 must all lie in the half-open range [-0.5, 0.5).
    for (const auto& row : random_uniform_matrix(50, 4, 99, 0.5)) {
        for (const double value : row) {
            EXPECT_GE(value, -0.5);
            EXPECT_LT(value, 0.5);
        }
    }
}

TEST(DeepLinearSolve, AgreesWithEigenAndSkipsSingularColumns) {
    // The 1e-3 leading entry is a small pivot, the case where elimination without row exchange
    // loses the most accuracy.
    const std::vector<std::vector<double>> matrix = {{1e-3, 2.0, 1.0}, {4.0, -1.0, 0.5}, {2.0, 0.0, 3.0}};
    const std::vector<double> rhs = {1.0, -2.0, 0.25};
    const auto solved = solve_linear_system(matrix, rhs);
    Eigen::Matrix3d a;
    Eigen::Vector3d b(rhs[0], rhs[1], rhs[2]);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a(r, c) = matrix[r][c];
    const Eigen::Vector3d expected = a.partialPivLu().solve(b);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(solved[k], expected(k), 1e-12);

    const std::vector<std::vector<double>> zero(3, std::vector<double>(3, 0.0));
    // No column has a usable pivot; each one is skipped, so the result is the right-hand side
    // unchanged.
    EXPECT_EQ(solve_linear_system(zero, rhs), rhs);
}

TEST(DeepTanhNetwork, HiddenWidthAndInitialWeights) {
    // One input is raised to two hidden units, five inputs keep five, and twenty are held to
    // eight.
    EXPECT_EQ(tanh_hidden_width(1), 2u);
    EXPECT_EQ(tanh_hidden_width(5), 5u);
    EXPECT_EQ(tanh_hidden_width(20), 8u);
    // The initial weights are a fixed function of the two indices: a unit step in the first index
    // gives three times the value of a unit step in the second.
    EXPECT_DOUBLE_EQ(tanh_initial_weight(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(tanh_initial_weight(1, 0), 0.09);
    EXPECT_DOUBLE_EQ(tanh_initial_weight(0, 1), 0.03);
}

TEST(DeepTanhNetwork, Refusals) {
    const std::vector<std::vector<double>> ragged = {{1.0, 2.0}, {1.0}};
    const std::vector<std::vector<double>> infinite = {{1.0, INFINITY}};
    const std::vector<std::vector<double>> empty_row = {{}};
    const std::vector<std::vector<double>> rows = {{1.0}, {2.0}};
    const std::vector<double> means = {1.5};
    const std::vector<double> one_target = {1.0};
    EXPECT_EQ(neural_error_text([&] { validate_feature_matrix({}); }),
              "invalid argument: feature matrix must be non-empty");
    // A single row with no columns counts as empty, the same as having no rows.
    EXPECT_EQ(neural_error_text([&] { validate_feature_matrix(empty_row); }),
              "invalid argument: feature matrix must be non-empty");
    EXPECT_EQ(neural_error_text([&] { validate_feature_matrix(ragged); }),
              "invalid argument: feature matrix rows must be finite and have the same width");
    // Ragged width and a non-finite value share one message, so the text alone does not say which
    // check failed.
    EXPECT_EQ(neural_error_text([&] { validate_feature_matrix(infinite); }),
              "invalid argument: feature matrix rows must be finite and have the same width");
    EXPECT_EQ(neural_error_text([&] { feature_column_means(ragged); }),
              "invalid argument: feature rows must have the same width");
    // Two feature rows but only one label.
    EXPECT_EQ(neural_error_text([&] { train_tanh_mlp_cpu(rows, one_target, means, 0.0, false); }),
              "invalid argument: labels must match feature row count");
    const std::vector<std::vector<double>> hidden = {{0.1}, {0.2}};
    const std::vector<double> one_bias = {0.0};
    const std::vector<double> outputs = {1.0, 1.0};
    const std::vector<double> bases = {0.0, 0.0};
    // Two hidden rows against one bias is a shape mismatch.
    EXPECT_EQ(neural_error_text([&] { tanh_mlp_predict(cpu_selection(), rows, means, hidden, one_bias, outputs, bases); }),
              "invalid argument: invalid batched tanh-network shape");
}

TEST(DeepTanhNetwork, LogitStartIsClampedForCertainBaseRates) {
    const std::vector<std::vector<double>> rows = {{0.0}, {1.0}};
    const std::vector<double> means = {0.5};
    const std::vector<double> zeros = {0.0, 0.0};
    // With no signal in the labels the logistic trainer moves the intercept only slightly from
    // its start, ln(1e-6 / 0.999999), instead of starting at an infinity.
    const TanhNetwork network = prepare_logit_targets(rows, zeros, means, 0.0, cpu_selection());
    EXPECT_TRUE(std::isfinite(network.intercept));
    EXPECT_NEAR(network.intercept, std::log(1e-6 / 0.999999), 1e-3);
}

TEST(DeepTanhNetwork, SmallBatchesStayOnTheCpu) {
    // 100 rows × 10 inputs × 8 hidden units (8000) run on the CPU even with a stored selection
    // this machine cannot serve; 300 rows (24000) go to that backend and fail there.
    const auto weights = std::vector<std::vector<double>>(8, std::vector<double>(10, 0.01));
    const std::vector<double> biases(8, 0.0);
    const std::vector<double> outputs(8, 0.5);
    const std::vector<double> means(10, 0.0);
    const auto run = [&](std::size_t count) {
        const std::vector<std::vector<double>> rows(count, std::vector<double>(10, 1.0));
        const std::vector<double> bases(count, 0.25);
        return tanh_mlp_predict(metal_selection(), rows, means, weights, biases, outputs, bases);
    };
    const auto small = run(100);
    // Each hidden unit sees 10 × 0.01 × 1 = 0.1 because the means are zero, so the score is 0.25 +
    // 8 × 0.5 × tanh(0.1), about 0.649.
    EXPECT_NEAR(small[0], 0.25 + 8 * 0.5 * std::tanh(0.1), 1e-6);
    // Only requires that the larger batch reports some error; the exact text comes from the
    // backend.
    EXPECT_NE(neural_error_text([&] { run(300); }), "no error");

    const std::vector<std::vector<double>> rows(100, std::vector<double>(10, 1.0));
    const std::vector<double> intercepts(100, 1.0);
    const std::vector<double> affine_weights(10, 0.5);
    // 1 + 10 × 0.5 × 1 = 6, exact; this size also stays on the CPU despite the backend selection.
    EXPECT_EQ(deep_affine_scores(metal_selection(), rows, means, affine_weights, intercepts)[0], 6.0);
}

TEST(DeepTanhNetwork, LinearisedWeightsFoldTheHiddenLayer) {
    const std::vector<std::vector<double>> hidden = {{1.0, 2.0, 3.0}, {4.0, 5.0}};
    const std::vector<double> outputs = {0.5};  // the second unit has no output weight: it adds 0
    // Each feature weight sums output weight × hidden weight over the units that have an output
    // weight. That gives 0.5 × 1 and 0.5 × 2; the third hidden column, beyond the two requested
    // features, is unused.
    EXPECT_EQ(linearised_feature_weights(hidden, outputs, 2), (std::vector<double>{0.5, 1.0}));
}

}  // namespace
}  // namespace ferrolinde::neural
