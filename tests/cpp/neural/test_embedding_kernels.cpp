/*
 * Pins the embedding helper kernels to exact outputs on tiny hand-built inputs: weighted and
 * augmented rows, column extraction, the closed-form rank-one solve, float conversion,
 * negative-sampling and biased-transition weights, and feature selection. Each test also checks
 * that an index or offset past its input throws base::Fault. The final test checks that
 * EmbeddingBlock accepts only whole rows of a positive dimension and reports a bad shape as a
 * NeuralError with a fixed message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "neural/embedding_block.hpp"
#include "neural/embedding_kernels.hpp"
#include "neural/graph_features/directional_features.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {
namespace {

TEST(EmbeddingKernels, WeightedRows) {
    const std::vector<EmbeddingTrainingRecord> records = {
        {{1.0f, -2.5f}, 3.0, 4.0},
        {{1.0f, std::numeric_limits<float>::infinity()}, 1.0, 0.0},
    };
    // Values are scaled by the square root of each record's last field: sqrt(4) = 2 turns {1,
    // -2.5} into {2, -5}, while sqrt(0) gives 1 x 0 = 0 and inf x 0 = NaN.
    const auto rows = weighted_embedding_rows(records);
    EXPECT_EQ(rows[0], (std::vector<float>{2.0f, -5.0f}));
    EXPECT_EQ(rows[1][0], 0.0f);
    EXPECT_TRUE(std::isnan(rows[1][1]));
    EXPECT_TRUE(weighted_embedding_rows({}).empty());

    // Each row is followed by one extra value, so 2 rows of width 2 give 6 entries, and a single
    // row gives 3.
    const auto flat = augmented_weighted_rows(records, rows, 1.0);
    ASSERT_EQ(flat.size(), 6u);
    EXPECT_EQ(flat[2], 4.0f);  // (3 - 1) * sqrt(4)
    EXPECT_EQ(flat[5], 0.0f);  // weight 0
    EXPECT_EQ(augmented_weighted_rows(records, std::span(rows).first(1), 0.0).size(), 3u);
    EXPECT_EQ(column_of_rows(rows, 1)[0], -5.0f);
    // Column 2 is past the width of 2.
    EXPECT_THROW(column_of_rows(rows, 2), base::Fault);
}

TEST(EmbeddingKernels, ClosedFormSolvesTheRankOneSystem) {
    // (lambda I + w beta beta^T) x = r for lambda 2, w 3, beta (1, 2): check x by substitution.
    const std::vector<float> beta = {9.0f, 1.0f, 2.0f};
    const double lambda = 2.0;
    const double w = 3.0;
    const std::vector<double> r = {1.0, -4.0};
    // h is beta·r = 1 - 8 = -7, and q is (2 + 3 x |beta|² = 5) x 2 = 34.
    const double h = 1.0 * r[0] + 2.0 * r[1];
    const double q = (lambda + w * 5.0) * lambda;
    // Offset 1 skips the leading 9, so beta is read as (1, 2).
    const auto x = closed_form_embedding_values(r, beta, 1, lambda, w, h, q);
    const double projection = x[0] * 1.0 + x[1] * 2.0;
    EXPECT_NEAR(lambda * x[0] + w * 1.0 * projection, r[0], 1e-6);
    EXPECT_NEAR(lambda * x[1] + w * 2.0 * projection, r[1], 1e-6);
    const std::vector<float> zeros = {0.0f, 0.0f};
    // With a zero beta the system reduces to lambda x = r, so x = r / 2 = {0.5, -2}.
    EXPECT_EQ(closed_form_embedding_values(r, zeros, 0, lambda, w, 0.0, lambda * lambda),
              (std::vector<float>{0.5f, -2.0f}));
    // Offset 2 leaves only one of the two entries that are needed.
    EXPECT_THROW(closed_form_embedding_values(r, beta, 2, lambda, w, h, q), base::Fault);
}

TEST(EmbeddingKernels, ConversionsAndMeans) {
    // 1e40 exceeds the largest float and rounds to infinity.
    EXPECT_EQ(f64_values_to_f32({0.1, 1e40}), (std::vector<float>{0.1f, std::numeric_limits<float>::infinity()}));
    EXPECT_EQ(mean_vector_from_sums({3.0, -1.0}, 2.0), (std::vector<float>{1.5f, -0.5f}));
}

TEST(EmbeddingKernels, NegativeSamplingWeights) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::vector<AdjacencyEntry>> adjacency = {
        {{1, 0.25f}, {2, 0.5f}}, {{0, 10.0f}, {2, 6.0f}}, {}, {{0, nan}}};
    // Arguments act as a start node and a count. Node 1 gives 8, while node 0 with small weights,
    // empty node 2 and NaN-weighted node 3 each give 1.
    EXPECT_EQ(negative_sampling_weights(adjacency, 0, 4), (std::vector<float>{1.0f, 8.0f, 1.0f, 1.0f}));
    EXPECT_EQ(negative_sampling_weights(adjacency, 1, 1), (std::vector<float>{8.0f}));
    // Start 2 with count 3 would reach node 4 of a four-node list.
    EXPECT_THROW(negative_sampling_weights(adjacency, 2, 3), base::Fault);
}

TEST(EmbeddingKernels, BiasedTransitionWeights) {
    const std::vector<std::unordered_set<std::uint64_t>> neighbours = {{1, 2}, {0, 2, 3}, {0, 1}, {1}};
    const std::vector<AdjacencyEntry> entries = {{0, 1.0f}, {2, 1.0f}, {3, 1.0f}};
    // At node 1 coming from node 0, with p = 2 and q = 0.5: back to 0 halves, to 2 (a neighbour of 0)
    // keeps, to 3 doubles.
    EXPECT_EQ(biased_transition_weights(entries, 0, 2.0f, 0.5f, neighbours), (std::vector<float>{0.5f, 1.0f, 2.0f}));
    EXPECT_EQ(biased_transition_weights(entries, std::nullopt, 2.0f, 0.5f, neighbours),
              (std::vector<float>{1.0f, 1.0f, 1.0f}));
    // Previous node 9 has no neighbour set.
    EXPECT_THROW(biased_transition_weights(entries, 9, 2.0f, 0.5f, neighbours), base::Fault);

    // The compact sorted form gives the same weights.
    const NeighbourSets compact{{0, 2, 5, 7, 8}, {1, 2, 0, 2, 3, 0, 1, 1}};
    // The stale 9 shows that the output vector is replaced, not appended to.
    std::vector<float> weights = {9.0f};
    biased_transition_weights(entries, 0, 2.0f, 0.5f, compact, weights);
    EXPECT_EQ(weights, (std::vector<float>{0.5f, 1.0f, 2.0f}));
    biased_transition_weights(entries, std::nullopt, 2.0f, 0.5f, compact, weights);
    EXPECT_EQ(weights, (std::vector<float>{1.0f, 1.0f, 1.0f}));
    EXPECT_TRUE(compact.contains(1, 3));
    // Node 3's slice holds only 1.
    EXPECT_FALSE(compact.contains(3, 0));
    EXPECT_THROW(biased_transition_weights(entries, 4, 2.0f, 0.5f, compact, weights), base::Fault);
}

TEST(EmbeddingKernels, FeatureSelection) {
    std::array<float, directional_feature_count> values{};
    // Each value equals its index, so the output shows which indices were read; 22 is the last
    // valid one.
    for (std::size_t index = 0; index < values.size(); ++index) values[index] = static_cast<float>(index);
    const std::vector<std::size_t> indices = {22, 0};
    EXPECT_EQ(select_feature_values(indices, values), (std::vector<float>{22.0f, 0.0f}));
    const std::vector<std::string> names = {"a", "b"};
    const std::vector<std::size_t> pick = {1, 1, 0};
    // Indices may repeat and come in any order.
    EXPECT_EQ(select_feature_names(pick, names), (std::vector<std::string>{"b", "b", "a"}));
    const std::vector<std::size_t> beyond = {23};
    EXPECT_THROW(select_feature_values(beyond, values), base::Fault);
    // Shortening names to one entry puts index 1 out of range.
    EXPECT_THROW(select_feature_names(pick, std::span(names).first(1)), base::Fault);
}

TEST(EmbeddingBlock, WholeRowsOnly) {
    const EmbeddingBlock block = embedding_block_from_values("standalone_embedding", 2, {1, 2, 3, 4});
    EXPECT_EQ(block.name, "standalone_embedding");
    EXPECT_EQ(block.dim, 2u);
    EXPECT_EQ(block.values.size(), 4u);
    try {
        // 10 values hold only 2 whole rows of 4, hence "expected 8".
        embedding_block_from_values("b", 4, std::vector<float>(10));
        ADD_FAILURE();
    } catch (const NeuralError& error) {
        EXPECT_EQ(error.kind(), NeuralError::Kind::InvalidRowCount);
        EXPECT_STREQ(error.what(), "row count mismatch: expected 8, got 10");
    }
    try {
        embedding_block_from_values("b", 0, std::vector<float>(10));
        ADD_FAILURE();
    } catch (const NeuralError& error) {
        EXPECT_STREQ(error.what(), "invalid argument: embedding dimension must be greater than zero");
    }
    // No values is accepted as zero rows.
    EXPECT_EQ(embedding_block_from_values("empty", 3, {}).values.size(), 0u);
}

}  // namespace
}  // namespace ferrolinde::neural
