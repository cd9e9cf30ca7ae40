/*
 * Exercises the dense numeric helpers of the graph forecasters. A table of small systems,
 * including zero-pivot, near-singular and empty ones, checks a Gauss-Jordan solver. A dense layer
 * forward pass is checked for the route it takes by workload size and backend selection, then row
 * standardisation, then a seeded uniform generator whose state is threaded through calls. Backend
 * cases compare against the plain CPU result or against the refusal text a build without CUDA
 * gives, and the WebGPU comparison runs only when an adapter is listed.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "geo_st/graph_numerics.hpp"
#include "geo_st_test_helpers.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;

// One parameterised case holds a square matrix as rows, its right-hand side and the expected
// solution.
struct SolveCase {
    Rows matrix;
    std::vector<double> rhs;
    std::vector<double> solution;
};

class SolveDenseSystem : public ::testing::TestWithParam<SolveCase> {};

TEST_P(SolveDenseSystem, GaussJordanWithPartialPivoting) {
    const std::vector<double> solution = solve_dense_system(GetParam().matrix, GetParam().rhs);
    ASSERT_EQ(solution.size(), GetParam().solution.size());
    for (std::size_t index = 0; index < solution.size(); ++index) {
        // The 1e-15 tolerance accepts only rounding-level differences from the exact solutions,
        // and streaming the index makes a failure name the component.
        EXPECT_NEAR(solution[index], GetParam().solution[index], 1e-15) << index;
    }
}

// The second case has a zero leading pivot, so passing needs the row swap of partial pivoting: row
// 0 gives x1 = 2 and row 1 gives x0 = 3. The 3 x 3 case checks out as 4·1 − 2·(−2) + 1·3 = 11. The
// last case shows that a 0 x 0 system yields an empty solution.
INSTANTIATE_TEST_SUITE_P(
    Table, SolveDenseSystem,
    ::testing::Values(SolveCase{{{2.0, 1.0}, {1.0, 3.0}}, {3.0, 5.0}, {0.8, 1.4}},
                      SolveCase{{{0.0, 1.0}, {1.0, 0.0}}, {2.0, 3.0}, {3.0, 2.0}},
                      // A pivot below 1e-12 skips its column and leaves its value as elimination left it.
                      SolveCase{{{1e-13, 0.0}, {0.0, 1.0}}, {5.0, 7.0}, {5.0, 7.0}},
                      SolveCase{{{4.0, -2.0, 1.0}, {-2.0, 4.0, -2.0}, {1.0, -2.0, 4.0}},
                                {11.0, -16.0, 17.0},
                                {1.0, -2.0, 3.0}},
                      SolveCase{{}, {}, {}}));

// With two identical rows, the second pivot is 0 after elimination, so that column is skipped. x0
// takes the whole right-hand side 2, x1 stays 0, and the call returns instead of throwing.
TEST(SolveDenseSystem, SingularSystemsDoNotFail) {
    const std::vector<double> solution = solve_dense_system({{1.0, 1.0}, {1.0, 1.0}}, {2.0, 2.0});
    ASSERT_EQ(solution.size(), 2u);
    EXPECT_EQ(solution[0], 2.0);
    EXPECT_EQ(solution[1], 0.0);
}

// For row 0, output 0 is 0.25 + 1·1 + 2·2 + 3·3 = 14.25 and output 1 is −0.25 + 10 + 40 + 90 =
// 139.75. Row 1 uses only its two entries: 0.25 + 0.5 − 2 = −1.25 and −0.25 + 5 − 20 = −15.25.
TEST(GraphDenseForward, PlainPathInInputOrder) {
    const Rows rows{{1.0, 2.0, 3.0}, {0.5, -1.0}};
    // Two inputs from three, input-major: weight of input k for output i at k * 2 + i.
    const std::vector<double> weights{1.0, 10.0, 2.0, 20.0, 3.0, 30.0};
    const std::vector<double> biases{0.25, -0.25};
    const ComputeBackendSelection metal{"metal", "metal", {"cpu", "metal"}};
    // 2 x 3 x 2 = 12 multiply-adds: the plain path even for a non-CPU selection (the second row
    // is shorter and uses only its own inputs).
    const Rows out = graph_dense_forward(rows, weights, biases, 3, 2, &metal);
    EXPECT_EQ(out, (Rows{{14.25, 139.75}, {-1.25, -15.25}}));
    // A null selection gives the same rows, so the small metal case matched the CPU path exactly.
    EXPECT_EQ(graph_dense_forward(rows, weights, biases, 3, 2, nullptr), out);
}

TEST(GraphDenseForward, LargeWorkloadsGoToTheSelectedBackend) {
    // 100 x 13 x 13 = 16900 multiply-adds.
    const Rows rows(100, std::vector<double>(13, 0.5));
    const std::vector<double> weights(13 * 13, 0.125);
    const std::vector<double> biases(13, 1.0);
    const ComputeBackendSelection cuda{"cuda", "cuda", {"cpu", "cuda"}};
    // In a build without CUDA, the large workload turns into an InvalidBackend error, which shows
    // that dispatch to the selected backend took place.
    EXPECT_EQ(error_text([&] { graph_dense_forward(rows, weights, biases, 13, 13, &cuda); }),
              "invalid compute backend: the CUDA toolchain is not available in this build");
    // Below the threshold the same selection never reaches the accelerator.
    const Rows few(2, std::vector<double>(13, 0.5));
    // Two rows give 2 × 13 × 13 = 338 multiply-adds, which keeps the call on the plain path, where
    // each output is 1 + 13 · 0.5 · 0.125 = 1.8125.
    EXPECT_EQ(graph_dense_forward(few, weights, biases, 13, 13, &cuda)[0][0], 1.0 + 13 * 0.5 * 0.125);

    // The overwrite flag 0 keeps any value the environment already has for this variable.
    setenv("FERROLINDE_WEBGPU_ALLOW_SOFTWARE", "1", 0);
    const auto available = accelerator::available_backends();
    if (std::find(available.begin(), available.end(), "webgpu") == available.end()) {
        GTEST_SKIP() << "no WebGPU adapter";
    }
    const ComputeBackendSelection webgpu{"webgpu", "webgpu", available};
    const Rows gpu = graph_dense_forward(rows, weights, biases, 13, 13, &webgpu);
    const Rows cpu = graph_dense_forward(rows, weights, biases, 13, 13, nullptr);
    ASSERT_EQ(gpu.size(), cpu.size());
    for (std::size_t row = 0; row < gpu.size(); ++row) {
        // Device results only need to agree with the CPU to within 1e-5, not exactly.
        for (std::size_t unit = 0; unit < 13; ++unit) EXPECT_NEAR(gpu[row][unit], cpu[row][unit], 1e-5);
    }
}

TEST(StandardizeRows, SubtractsAndDivides) {
    // Each value becomes (x − 1) / 2, so 1 → 0, 3 → 1 and 5 → 2. An empty row stays empty, and
    // rows may differ in length.
    EXPECT_EQ(standardize_rows(Rows{{1.0, 3.0}, {}, {5.0}}, 1.0, 2.0), (Rows{{0.0, 1.0}, {}, {2.0}}));
}

TEST(SeededUniformRows, LinearCongruentialStreamCarriesOn) {
    std::uint64_t state = 0;
    const Rows first = seeded_uniform_rows(1, 1, state, 1.0);
    // From state 0 the multiplied term is zero, so after one step the state equals the generator's
    // additive constant.
    EXPECT_EQ(state, 1442695040888963407ULL);
    // Shifting out 11 bits leaves the top 53 bits, and dividing by 2^53 maps them into [0, 1).
    const double u = static_cast<double>(1442695040888963407ULL >> 11) / 9007199254740992.0;
    EXPECT_NEAR(u, 0.0782087, 1e-7);
    // A scale of 1.0 maps u to 2u − 1, in [−1, 1). The block below shows that a scale of 0.5
    // bounds values to [−0.5, 0.5).
    EXPECT_EQ(first[0][0], 2.0 * u - 1.0);
    EXPECT_NEAR(first[0][0], -0.84358, 1e-5);

    // Two calls continue one stream: the same values as one call of twice the rows.
    std::uint64_t split = 42;
    Rows parts = seeded_uniform_rows(2, 3, split, 0.5);
    const Rows more = seeded_uniform_rows(2, 3, split, 0.5);
    parts.insert(parts.end(), more.begin(), more.end());
    std::uint64_t whole = 42;
    EXPECT_EQ(seeded_uniform_rows(4, 3, whole, 0.5), parts);
    // Both routes must also leave the state at the same point, so a later call continues the same
    // stream.
    EXPECT_EQ(whole, split);
    for (const auto& row : parts) {
        for (const double value : row) {
            EXPECT_GE(value, -0.5);
            EXPECT_LT(value, 0.5);
        }
    }
}

}  // namespace
}  // namespace ferrolinde::geo_st
