/*
 * Tests for the tape building blocks: dense maps, reductions and normalisation, stride-2 max
 * pooling, hash-seeded dropout, linear attention and adaptive adjacency rows. Each result is
 * checked by reading node values back through values_of. Where parameters are needed, they are
 * laid down first with tape_parameters at offset 0. This makes parameter node ids equal their
 * positions, so the offsets passed to the blocks index into that vector.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "geo_st/lsttn/tape_attention.hpp"
#include "geo_st/lsttn/tape_blocks.hpp"
#include "geo_st/lsttn/tape_fusion.hpp"

namespace {

using namespace ferrolinde::geo_st::lsttn;

// Returns the value of each id, in the order given.
std::vector<double> values_of(const ActivationTape& tape, const NodeIds& ids) {
    std::vector<double> out;
    for (const NodeId id : ids) out.push_back(tape.value(id));
    return out;
}

TEST(LsttnTapeBlocks, DenseUsesTheGivenInputsOnly) {
    ActivationTape tape;
    // 2 -> 2 map: weights (k, o) at k·2 + o, biases after them.
    tape_parameters(tape, std::vector<double>{1, 2, 3, 4, 10, 20}, 0);
    const NodeIds x{tape_constant(tape, 1.0), tape_constant(tape, -1.0)};
    // Worked through: output 0 is 10 + 1·1 + 3·(−1) = 8, and output 1 is 20 + 2·1 + 4·(−1) = 18.
    EXPECT_EQ(values_of(tape, tape_dense(tape, x, 0, 2, 2)), (std::vector<double>{10 + 1 - 3, 20 + 2 - 4}));
    const std::size_t before = tape.size();
    const NodeIds short_x{x[0]};
    // With one input, only weight row k = 0 is used, giving 10 + 1 = 11 and 20 + 2 = 22. Two new
    // nodes are recorded per output.
    EXPECT_EQ(values_of(tape, tape_dense(tape, short_x, 0, 2, 2)), (std::vector<double>{11, 22}));
    EXPECT_EQ(tape.size() - before, 4u);
    EXPECT_EQ(tape_dense(tape, NodeIds{}, 0, 2, 2), (NodeIds{4, 5}));  // the bias nodes themselves
    // Output-major: each output's two weights, then its bias.
    EXPECT_EQ(values_of(tape, tape_dense_output_major(tape, x, 2, 0, 0, 2)), (std::vector<double>{1 - 2 + 3, 4 - 10 + 20}));
}

TEST(LsttnTapeBlocks, ReductionsAndNormalisation) {
    ActivationTape tape;
    const std::size_t before = tape.size();
    // The mean over an empty grid still records three nodes and yields 0.0.
    const NodeIds mean = tape_mean_lists(tape, TapeGrid{}, 0, 1);
    EXPECT_EQ(tape.size() - before, 3u);
    EXPECT_EQ(tape.value(mean[0]), 0.0);
    const NodeId zero = tape_constant(tape, 0.0);
    // A zero vector normalises to zeros rather than NaN.
    EXPECT_EQ(values_of(tape, tape_l2_normalize(tape, NodeIds{zero, zero})), (std::vector<double>{0.0, 0.0}));
    const NodeIds x{tape_constant(tape, 3.0), tape_constant(tape, 4.0)};
    // The vector (3, 4) has norm 5, so it becomes (0.6, 0.8).
    const auto unit = values_of(tape, tape_l2_normalize(tape, x));
    EXPECT_NEAR(unit[0], 0.6, 1e-13);
    EXPECT_NEAR(unit[1], 0.8, 1e-13);
    // Layer norm with unit gains and zero biases.
    const std::size_t params = tape.size();
    ActivationTape norm_tape;
    tape_parameters(norm_tape, std::vector<double>{1.0, 1.0, 0.0, 0.0}, 0);
    const NodeIds y{tape_constant(norm_tape, 1.0), tape_constant(norm_tape, 3.0)};
    // The mean is 2, the deviations are ±1 and the variance is 1, so each output is ±1 / sqrt(1 +
    // 1e-5).
    const auto normed = values_of(norm_tape, tape_layer_norm(norm_tape, y, 0));
    EXPECT_NEAR(normed[0], -1.0 / std::sqrt(1.0 + 1e-5), 1e-15);
    EXPECT_NEAR(normed[1], 1.0 / std::sqrt(1.0 + 1e-5), 1e-15);
    static_cast<void>(params);
}

TEST(LsttnTapeBlocks, MaxPoolWindows) {
    ActivationTape tape;
    TapeVectors sequence;
    for (double value : {1.0, 5.0, 2.0, 0.0}) sequence.push_back(NodeIds{tape_constant(tape, value)});
    // The third argument sets how many pooled steps come out. Here four steps give two windows,
    // and the windows overlap.
    const TapeVectors pooled = tape_max_pool_stride2(tape, sequence, 2);
    EXPECT_EQ(tape.value(pooled[0][0]), 5.0);  // steps 0 and 1
    EXPECT_EQ(tape.value(pooled[1][0]), 5.0);  // steps 1, 2 and 3
    const TapeVectors single = tape_max_pool_stride2(tape, TapeVectors{sequence[2]}, 1);
    // One step pooled into one output returns the input ids unchanged.
    EXPECT_EQ(single[0], sequence[2]);
    EXPECT_EQ(tape.value(tape_max_pool_stride2(tape, sequence, 3)[2][0]), 0.0);  // step 3 alone
    // Asking for four outputs from four steps is a Fault.
    EXPECT_THROW(tape_max_pool_stride2(tape, sequence, 4), ferrolinde::base::Fault);
}

TEST(LsttnTapeBlocks, DropoutIsHashSeeded) {
    ActivationTape tape;
    const NodeId x = tape_constant(tape, 2.0);
    const std::size_t before = tape.size();
    // Outside training, the input node itself is returned and nothing is recorded.
    EXPECT_EQ(tape_dropout(tape, x, 1, 2, false, 0.3), x);
    EXPECT_EQ(tape.size(), before);
    std::size_t kept = 0;
    for (std::uint64_t counter = 0; counter < 4000; ++counter) {
        // Kept values are scaled by 1 / (1 − 0.3). Each outcome matches dropout_keeps for the same
        // seed and counter, so the mask depends only on those two numbers and the rate.
        const NodeId y = tape_dropout(tape, x, 99, counter, true, 0.3);
        const double value = tape.value(y);
        EXPECT_TRUE(value == 0.0 || value == 2.0 / 0.7);
        kept += value != 0.0 ? 1 : 0;
        EXPECT_EQ(value != 0.0, dropout_keeps(99, counter, 0.3));
    }
    // The keep fraction must lie within 0.03 of 0.7.
    EXPECT_NEAR(static_cast<double>(kept) / 4000.0, 0.7, 0.03);
    // A rate of 0 keeps the value and a rate of 1 drops it.
    EXPECT_TRUE(dropout_keeps(5, 6, 0.0));
    EXPECT_FALSE(dropout_keeps(5, 6, 1.0));
}

TEST(LsttnTapeBlocks, LinearAttentionFallsBackToItsValue) {
    ActivationTape tape;
    const NodeIds key{tape_constant(tape, 1.0), tape_constant(tape, 0.0)};
    const NodeIds value{tape_constant(tape, 5.0), tape_constant(tape, 7.0)};
    const LinearAttentionState state = linear_attention_state(tape, TapeVectors{key, key}, TapeVectors{value, value});
    EXPECT_EQ(state.key_count, 2u);
    const NodeIds orthogonal{tape_constant(tape, 0.0), tape_constant(tape, 1.0)};
    const NodeIds s{tape_constant(tape, -1.0), tape_constant(tape, 4.0)};
    // A query orthogonal to the key leaves s unchanged.
    EXPECT_EQ(values_of(tape, tape_linear_attention(tape, orthogonal, state, s)), (std::vector<double>{-1.0, 4.0}));
    // An aligned query adds the summarised values: (2·s + qhat·S) / (qhat·z + 2), with every key and
    // the query normalised by sqrt(1 + 1e-12).
    const auto aligned = values_of(tape, tape_linear_attention(tape, key, state, s));
    const double r2 = 1 + 1e-12;
    // Worked through: S sums the values to (10, 14). The first output is about (−2 + 10) / 4 = 2,
    // and the second is about (8 + 14) / 4 = 5.5.
    EXPECT_NEAR(aligned[0], (2 * -1.0 + 10.0 / r2) / (2 + 2 / r2), 1e-14);
    EXPECT_NEAR(aligned[1], (2 * 4.0 + 14.0 / r2) / (2 + 2 / r2), 1e-14);
}

TEST(LsttnTapeBlocks, AdaptiveAdjacencyRows) {
    ActivationTape tape;
    // Forty embedding parameters, all equal to 0.1.
    std::vector<double> embeddings(40, 0.1);
    tape_parameters(tape, embeddings, 0);
    // Row 0 has two edges, row 1 none.
    const std::vector<std::uint64_t> indptr{0, 2, 2};
    const std::vector<std::uint64_t> indices{0, 1};
    const std::size_t before = tape.size();
    // Row 1 spans indptr[1] to indptr[2], which is empty. It yields no weights and records no
    // nodes.
    const NodeIds empty = adaptive_adjacency_rows(tape, indptr, indices, 1, 2, 0, 20);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(tape.size(), before);
    const NodeIds weights = adaptive_adjacency_rows(tape, indptr, indices, 0, 2, 0, 20);
    ASSERT_EQ(weights.size(), 2u);
    // With every embedding equal, both edges score alike, so each gets 0.5.
    EXPECT_NEAR(tape.value(weights[0]), 0.5, 1e-15);
}

}  // namespace
