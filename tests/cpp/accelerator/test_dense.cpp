/*
 * Tests the CPU paths of affine scores, the dense layer, pairwise squared distances and pair
 * sigmoid scores against plain loops that fix one accumulation order and precision. Each reference
 * is compared to the dispatch result with same_bits, so any reordering, change of width or fused
 * multiply-add in the operation shows up. The error tables pin both which check fires first and
 * its exact message. They run each bad input through a CPU and a non-CPU stored selection to show
 * the argument checks come before the backend is consulted. Empty pair lists and empty distance
 * sides return before any check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "accelerator/operations.hpp"
#include "cases.hpp"
#include "errors.hpp"

namespace ferrolinde::accelerator {
namespace {

using namespace testing;

// --- Independent references: the stated formulas as plain loops -------------

std::vector<double> reference_affine(const AffineCase& c) {
    // Row r is centred by the means, weighted and summed in f64 in index order, then shifted by
    // intercepts[r]; callers supply one intercept per row and features as wide as means and
    // weights.
    std::vector<double> scores;
    for (std::size_t row = 0; row < c.features.size(); ++row) {
        // -0.0 is the exact additive identity: an all -0.0 row stays -0.0, whereas a +0.0 start
        // would give +0.0 and fail the bitwise comparison.
        double sum = -0.0;
        for (std::size_t k = 0; k < c.means.size(); ++k) {
            sum += (c.features[row][k] - c.means[k]) * c.weights[k];
        }
        // The intercept is added after the whole dot product rather than used as the starting
        // value, which can round differently.
        scores.push_back(sum + c.intercepts[row]);
    }
    return scores;
}

// Output-major, as the formula reads: bias, then input 0, 1, ... in order.
Rows reference_dense(const Rows& features, const std::vector<float>& weights, const std::vector<float>& biases) {
    // The output count comes from the biases; weights are input-major, so input k and output o sit
    // at k * outputs + o (with 2 outputs, input 1 and output 0 is weights[2]).
    const std::size_t outputs = biases.size();
    Rows result;
    for (const auto& x : features) {
        std::vector<float> row;
        for (std::size_t o = 0; o < outputs; ++o) {
            // Unlike the affine reference, the bias is the starting value and the inputs are added
            // onto it.
            float sum = biases[o];
            for (std::size_t k = 0; k < x.size(); ++k) {
                sum += x[k] * weights[k * outputs + o];
            }
            row.push_back(sum);
        }
        result.push_back(row);
    }
    return result;
}

// Node ids are used without bounds checks here, so only valid pairs may be passed in.
std::vector<double> reference_pairs(const Rows& embeddings, const std::vector<NodePair>& pairs) {
    std::vector<double> scores;
    for (const auto& [a, b] : pairs) {
        double dot = -0.0;
        for (std::size_t k = 0; k < embeddings[a].size(); ++k) {
            // Both factors are widened to double before multiplying, so each product and the
            // running sum are f64.
            dot += static_cast<double>(embeddings[a][k]) * static_cast<double>(embeddings[b][k]);
        }
        // Logistic sigmoid of the dot product; a dot of 0 gives 1 / (1 + 1) = 0.5.
        scores.push_back(1.0 / (std::exp(-dot) + 1.0));
    }
    return scores;
}

// --- Affine ------------------------------------------------------------------

TEST(AffineScores, CpuMatchesOrderedF64Loop) {
    for (const auto& c : affine_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_bits(dispatch_affine_scores(cpu_selection(), c.features, c.means, c.weights, c.intercepts),
                              reference_affine(c)));
    }
}

TEST(AffineScores, SumsInF64InIndexOrder) {
    // 1 + 1e16 rounds back to 1e16 in f64, so index order gives 0 where the
    // reverse order would give 1; 1e8 + 1 survives in f64 but not in f32.
    const DoubleRowsValue features = {{1.0, 1e16, -1e16}, {1e8 + 1.0, 0.0, 0.0}};
    const std::vector<double> means = {0.0, 0.0, 0.0};
    const std::vector<double> weights = {1.0, 1.0, 1.0};
    const std::vector<double> intercepts = {0.25, 0.0};
    const std::vector<double> shifted = {1e8, 0.0, 0.0};
    // Only row 1 is read from this call: its first feature minus the shifted mean is 1e8 + 1 - 1e8
    // = 1, and the other terms and its intercept are 0.
    const auto scores = dispatch_affine_scores(cpu_selection(), features, shifted, weights, intercepts);
    EXPECT_EQ(scores[1], 1.0);
    const auto ordered = dispatch_affine_scores(cpu_selection(), features, means, weights, intercepts);
    // 0.25 is the intercept alone, so the 1 in row 0 was absorbed by 1e16 before -1e16 cancelled
    // it.
    EXPECT_EQ(ordered[0], 0.25);
}

// One bad input set and the exact message its first failing check must report.
struct AffineErrorCase {
    std::string name;
    DoubleRowsValue features;
    std::vector<double> means;
    std::vector<double> weights;
    std::vector<double> intercepts;
    std::string message;
};

TEST(AffineScores, ChecksInOrderWithFixedMessages) {
    const std::string width = "affine score means and weights must have the same nonzero width";
    const std::string params = "affine score parameters must be finite";
    const std::string rows = "affine score feature rows must be finite and match parameter width";
    // The order of entries is the order of the checks: empty features first, even with empty
    // means; equal nonzero width of means and weights; intercept count; finiteness of means,
    // weights and intercepts, which beats a ragged row; and last, the width and finiteness of each
    // feature row. A single empty row with empty parameters fails the width check, not the row
    // check.
    const std::vector<AffineErrorCase> cases = {
        {"no_rows", {}, {}, {1.0}, {}, "affine score features cannot be empty"},
        {"widths_differ", {{1.0}}, {0.0, 0.0}, {1.0}, {0.0}, width},
        {"zero_width", {{}}, {}, {}, {0.0}, width},
        {"intercepts_short", {{1.0}, {2.0}}, {0.0}, {1.0}, {0.0}, "affine score intercepts length must match row count"},
        {"nan_intercept_beats_ragged_row", {{1.0, 2.0}, {1.0}}, {0.0, 0.0}, {1.0, 1.0}, {0.0, nan_f64}, params},
        {"infinite_mean", {{1.0}}, {INFINITY}, {1.0}, {0.0}, params},
        {"nan_weight", {{1.0}}, {0.0}, {nan_f64}, {0.0}, params},
        {"row_one_short", {{1.0, 2.0}, {1.0}}, {0.0, 0.0}, {1.0, 1.0}, {0.0, 0.0}, rows},
        {"row_one_long", {{1.0, 2.0, 3.0}}, {0.0, 0.0}, {1.0, 1.0}, {0.0}, rows},
        {"nan_feature", {{1.0, nan_f64}}, {0.0, 0.0}, {1.0, 1.0}, {0.0}, rows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An argument error wins over the backend error of a refused selection.
        for (const char* backend : {"cpu", "rocm"}) {
            EXPECT_EQ(error_of([&] {
                          dispatch_affine_scores(stored_selection(backend), c.features, c.means, c.weights,
                                                 c.intercepts);
                      }),
                      c.message);
        }
    }
}

// --- Dense -------------------------------------------------------------------

TEST(DenseLayer, CpuMatchesOutputMajorLoop) {
    for (const auto& c : dense_cases()) {
        SCOPED_TRACE(c.name);
        const Rows actual = dispatch_dense_layer(cpu_selection(), c.features, c.weights, c.biases);
        const Rows expected = reference_dense(c.features, c.weights, c.biases);
        // ASSERT ends this case on a row-count mismatch so the loop below never indexes past the
        // shorter result.
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t row = 0; row < actual.size(); ++row) {
            EXPECT_TRUE(same_bits(actual[row], expected[row])) << "row " << row;
        }
    }
}

TEST(DenseLayer, ProductsAreRoundedBeforeTheyAreAddedAndInputsSumInOrder) {
    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11 in f32, so the
    // rounded product cancels the bias exactly; a fused multiply-add would
    // keep the 2^-24.
    const float x = 1.0f + 0x1p-12f;
    const Rows one = {{x}};
    EXPECT_EQ(dispatch_dense_layer(cpu_selection(), one, std::vector<float>{x}, std::vector<float>{-(1.0f + 0x1p-11f)})[0][0],
              0.0f);
    // With d = 1 each output is exactly bias + x * w in f32.
    const Rows rows = {{3.0f}, {-0.1f}};
    // With one input and two outputs, weights[o] is the only weight for output o.
    const auto out = dispatch_dense_layer(cpu_selection(), rows, std::vector<float>{0.3f, 7.0f},
                                          std::vector<float>{0.7f, -1.0f});
    // The expected values are computed in f32 from the same bias and product, so the rounding of
    // -0.1 * 0.3 is matched exactly.
    EXPECT_EQ(out[1][0], 0.7f + (-0.1f * 0.3f));
    EXPECT_EQ(out[1][1], -1.0f + (-0.1f * 7.0f));
    // 1 + 1e8 rounds to 1e8 in f32: index order gives 0, the reverse gives 1.
    const Rows ordered = {{1.0f, 1e8f, -1e8f}};
    EXPECT_EQ(dispatch_dense_layer(cpu_selection(), ordered, std::vector<float>{1.0f, 1.0f, 1.0f},
                                   std::vector<float>{0.0f})[0][0],
              0.0f);
}

struct DenseErrorCase {
    std::string name;
    Rows features;
    std::vector<float> weights;
    std::vector<float> biases;
    std::string message;
};

TEST(DenseLayer, ChecksInOrderWithFixedMessages) {
    const std::string non_empty = "dense layer features and biases must be non-empty";
    const std::string length = "dense layer weights length must equal input width times output width";
    const std::string finite = "dense layer inputs must be finite and rectangular";
    // Entries follow the check order: empty features; then empty biases or an empty first row,
    // which beats a wrong weight length; then weights length equal to the width of row 0 times the
    // bias count (two inputs and two outputs need 4 weights, not 3); and last, ragged rows and
    // non-finite features, weights or biases. In the ragged case, row 0 sets width 2, so the two
    // weights pass the length check and the short row 1 is caught afterwards.
    const std::vector<DenseErrorCase> cases = {
        {"no_rows", {}, {}, {1.0f}, "dense layer features cannot be empty"},
        {"no_biases_with_wrong_weights", {{1.0f}}, {1.0f, 2.0f, 3.0f}, {}, non_empty},
        {"empty_first_row", {{}, {1.0f}}, {}, {1.0f}, non_empty},
        {"weights_one_short", {{1.0f, 2.0f}}, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f}, length},
        {"weights_one_long", {{1.0f}}, {1.0f, 2.0f}, {0.0f}, length},
        {"ragged_row", {{1.0f, 2.0f}, {1.0f}}, {1.0f, 2.0f}, {0.0f}, finite},
        {"nan_feature", {{1.0f, nan_f32}}, {1.0f, 2.0f}, {0.0f}, finite},
        {"infinite_weight", {{1.0f}}, {inf_f32}, {0.0f}, finite},
        {"nan_bias", {{1.0f}}, {1.0f}, {nan_f32}, finite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* backend : {"cpu", "cuda"}) {
            EXPECT_EQ(error_of([&] { dispatch_dense_layer(stored_selection(backend), c.features, c.weights, c.biases); }),
                      c.message);
        }
    }
}

// --- Pairwise distances --------------------------------------------------------

TEST(PairwiseSquaredDistances, CpuMatchesTheDenseFormulaAndTheDirectSum) {
    for (const auto& c : pairwise_cases()) {
        SCOPED_TRACE(c.name);
        const Rows actual = dispatch_pairwise_squared_distances(cpu_selection(), c.left, c.right);
        ASSERT_EQ(actual.size(), c.left.size());
        for (std::size_t i = 0; i < c.left.size(); ++i) {
            ASSERT_EQ(actual[i].size(), c.right.size());
            for (std::size_t j = 0; j < c.right.size(); ++j) {
                // Exact: |l|^2 + ((|r|^2 - 2 l.r) summed from the bias), clamped at 0.
                float right_norm = -0.0f;
                float left_norm = -0.0f;
                for (std::size_t k = 0; k < c.left[i].size(); ++k) {
                    right_norm += c.right[j][k] * c.right[j][k];
                    left_norm += c.left[i][k] * c.left[i][k];
                }
                // The right norm plays the bias and -2 * r plays the weights, so the cross term is
                // the dense formula with l as input.
                float cross = right_norm;
                for (std::size_t k = 0; k < c.left[i].size(); ++k) {
                    cross += c.left[i][k] * (-2.0f * c.right[j][k]);
                }
                // The left norm is added last, after the cross term is complete.
                const float sum = left_norm + cross;
                // The clamp maps negative sums and -0.0 to +0.0, so the distance is never below
                // zero.
                EXPECT_EQ(actual[i][j], sum > 0.0f ? sum : 0.0f) << i << "," << j;
                // Close to the plain sum of squared differences.
                double direct = 0.0;
                for (std::size_t k = 0; k < c.left[i].size(); ++k) {
                    const double diff = static_cast<double>(c.left[i][k]) - c.right[j][k];
                    direct += diff * diff;
                }
                // The absolute tolerance of 1e-5 against the f64 sum of squared differences shows
                // that the expanded formula loses only a little precision.
                EXPECT_NEAR(actual[i][j], direct, 1e-5);
            }
        }
    }
    const Rows exact = dispatch_pairwise_squared_distances(cpu_selection(), pairwise_cases()[0].left,
                                                           pairwise_cases()[0].right);
    // For the first case, every distance in the two-by-three matrix is a small integer, exact in
    // f32.
    EXPECT_EQ(exact, (Rows{{0.0f, 2.0f, 25.0f}, {25.0f, 13.0f, 0.0f}}));
}

TEST(PairwiseSquaredDistances, NegativeRoundingBecomesExactlyZero) {
    // For this row |l|^2 + (|r|^2 - 2 l.r) rounds to -2^-23 in f32.
    const Rows row = {{-0x1.e3c78cp-1f, 0x1.0398f0p-1f, 0x1.387854p-4f}};
    const Rows out = dispatch_pairwise_squared_distances(cpu_selection(), row, row);
    EXPECT_EQ(out[0][0], 0.0f);
    // The clamp must give +0.0, not -0.0; signbit distinguishes the two, which EXPECT_EQ does not.
    EXPECT_FALSE(std::signbit(out[0][0]));
}

TEST(PairwiseSquaredDistances, SquaresBeyondSinglePrecisionAreRefusedNotClampedToZero) {
    // 1e20 against 1e19 used to come back as 0: inf - inf is NaN, which the clamp made zero.
    const std::vector<std::pair<Rows, Rows>> overflowing = {
        {{{1e20f}}, {{1e19f}}},
        {{{1.0f}}, {{1e20f}}},
        {{{1e20f, 0.0f}}, {{0.0f, 1.0f}}},
    };
    for (const auto& pair : overflowing) {
        const Rows& left = pair.first;
        const Rows& right = pair.second;
        EXPECT_EQ(error_of([&] { dispatch_pairwise_squared_distances(cpu_selection(), left, right); }),
                  "pairwise squared distances produced non-finite values");
    }
}

// An empty side returns before the shape checks and before the backend switch, so a ragged,
// NaN-holding matrix passes even with the rocm selection.
TEST(PairwiseSquaredDistances, EmptySidesSucceedWithoutChecks) {
    const Rows ragged_nan = {{1.0f, nan_f32}, {1.0f}, {}};
    // An empty right side yields one empty row per left row, three here.
    EXPECT_EQ(dispatch_pairwise_squared_distances(stored_selection("rocm"), ragged_nan, {}),
              (Rows{{}, {}, {}}));
    EXPECT_EQ(dispatch_pairwise_squared_distances(stored_selection("rocm"), {}, ragged_nan), Rows{});
}

TEST(PairwiseSquaredDistances, ShapeErrorsAndTheDenseBackendMessages) {
    const std::string message =
        "pairwise-distance inputs must be finite rectangular matrices with matching nonzero widths";
    // Zero width on both sides, ragged left, ragged right, NaN on the left and infinity on the
    // right each give the single shape message, ahead of the rocm refusal.
    const std::vector<std::pair<Rows, Rows>> bad = {
        {{{}}, {{}}},
        {{{1.0f, 2.0f}, {1.0f}}, {{1.0f, 2.0f}}},
        {{{1.0f, 2.0f}}, {{1.0f, 2.0f}, {1.0f, 2.0f, 3.0f}}},
        {{{1.0f, nan_f32}}, {{1.0f, 2.0f}}},
        {{{1.0f, 2.0f}}, {{inf_f32, 2.0f}}},
    };
    for (const auto& pair : bad) {
        const Rows& left = pair.first;
        const Rows& right = pair.second;
        EXPECT_EQ(error_of([&] { dispatch_pairwise_squared_distances(stored_selection("rocm"), left, right); }),
                  message);
    }
    const Rows points = {{1.0f, 2.0f}};
    // Valid inputs reach the backend switch, where rocm and dml report dense-layer messages and
    // cuda reports the shared unavailable message.
    EXPECT_EQ(error_of([&] { dispatch_pairwise_squared_distances(stored_selection("rocm"), points, points); }),
              "ROCm dense layer scoring is not available in this build");
    EXPECT_EQ(error_of([&] { dispatch_pairwise_squared_distances(stored_selection("cuda"), points, points); }),
              std::string(cuda_unavailable_message));
    EXPECT_EQ(error_of([&] { dispatch_pairwise_squared_distances(stored_selection("dml"), points, points); }),
              "backend dml is selectable but does not have a verified dense layer kernel yet");
}

// --- Pair sigmoid scores -------------------------------------------------------

TEST(PairSigmoidScores, CpuMatchesOrderedF64Loop) {
    for (const auto& c : pair_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_bits(dispatch_pair_sigmoid_scores(cpu_selection(), c.embeddings, c.pairs),
                              reference_pairs(c.embeddings, c.pairs)));
    }
    // The first case's pairs have a dot product of 0, so both scores are exactly 0.5.
    const auto orthogonal = pair_cases()[0];
    EXPECT_EQ(dispatch_pair_sigmoid_scores(cpu_selection(), orthogonal.embeddings, orthogonal.pairs),
              (std::vector<double>{0.5, 0.5}));
}

TEST(PairSigmoidScores, DotProductIsWidenedToF64) {
    // 2^24 + 1 - 2^24 is 1 in f64 but 0 in f32.
    const Rows embeddings = {{0x1p24f, 1.0f, -0x1p24f}, {1.0f, 1.0f, 1.0f}};
    const std::vector<NodePair> pairs = {{0, 1}};
    // Summed in index order, 2^24 + 1 is exact in f64, and subtracting 2^24 leaves 1, so the
    // expected score is the sigmoid of 1.
    EXPECT_EQ(dispatch_pair_sigmoid_scores(cpu_selection(), embeddings, pairs)[0], 1.0 / (std::exp(-1.0) + 1.0));
}

struct PairErrorCase {
    std::string name;
    Rows embeddings;
    std::vector<NodePair> pairs;
    std::string message;
};

TEST(PairSigmoidScores, ChecksInOrderWithFixedMessages) {
    // Entries follow the check order: empty table; zero width of the first row; ragged or
    // non-finite rows; then node ids. An id equal to the row count (2 of 2) is out of range even
    // after a valid pair, and ~0ull is the largest 64-bit id.
    const std::vector<PairErrorCase> cases = {
        {"no_embeddings", {}, {}, "pair scoring embeddings cannot be empty"},
        {"zero_width", {{}, {1.0f}}, {{0, 0}}, "pair scoring embeddings must have nonzero width"},
        {"ragged", {{1.0f}, {1.0f, 2.0f}}, {{0, 0}}, "pair scoring embeddings must be finite and rectangular"},
        {"nan", {{1.0f}, {nan_f32}}, {{0, 0}}, "pair scoring embeddings must be finite and rectangular"},
        {"second_id_equal_to_rows", {{1.0f}, {2.0f}}, {{0, 1}, {0, 2}},
         "pair scoring node ids must be within the embedding table"},
        {"first_id_huge", {{1.0f}}, {{~0ull, 0}}, "pair scoring node ids must be within the embedding table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { dispatch_pair_sigmoid_scores(cpu_selection(), c.embeddings, c.pairs); }), c.message);
    }
}

TEST(PairSigmoidScores, NoPairsSkipsTheTableChecks) {
    const Rows ragged_nan = {{1.0f, nan_f32}, {}};
    // With no pairs the table is never inspected, so a ragged row and a NaN still give an empty
    // result on the CPU.
    EXPECT_TRUE(dispatch_pair_sigmoid_scores(cpu_selection(), ragged_nan, {}).empty());
    // ...but still reaches the backend switch.
    EXPECT_EQ(error_of([&] { dispatch_pair_sigmoid_scores(stored_selection("rocm"), ragged_nan, {}); }),
              "ROCm pair scoring is not available in this build");
}

}  // namespace
}  // namespace ferrolinde::accelerator
