/*
 * Tests the standalone models built on node embeddings. It covers how regression rows are
 * assembled from embeddings, dense columns and optional target nodes, and how pair scores are
 * formed. It checks that fitted predictions are the same in pools of different sizes. It also
 * checks that models rebuilt from artifacts are validated before use. Models go through create,
 * fit and predict. to_artifact and from_artifact must give back a model whose predictions match,
 * and from_artifact refuses states whose parts disagree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "neural/standalone/feature_rows.hpp"
#include "neural/standalone/graphsage_link_predictor.hpp"
#include "neural/standalone/graphsage_regressor.hpp"
#include "neural/standalone/link_scoring.hpp"
#include "neural/standalone/node2vec_regressor.hpp"
#include "neural/standalone/standalone_test_helpers.hpp"

namespace ferrolinde::neural {
namespace {

using testing::cpu_config;
using testing::feature_rows;
using testing::neural_error_of;
using testing::node_rows;
using testing::node_targets;
using testing::pair_rows;
using testing::ring_edges;
using testing::small_booster;
using testing::small_node2vec_config;

// ---- Feature rows ------------------------------------------------------------------------------

TEST(StandaloneFeatureRows, PairModeLayout) {
    // Three nodes with 8-value embeddings. Each pair row is 34 wide: 2 dense values, then the
    // source embedding, the target embedding, the absolute difference and the product, in blocks
    // of 8 starting at 2, 10, 18 and 26.
    const FloatRowList embeddings = feature_rows(3, 8);
    GraphRegressionRows rows;
    rows.row_nodes = {2, 0};
    rows.row_targets = std::vector<std::uint64_t>{2, 1};
    rows.dense = DenseRows{{10.0, 11.0}, {12.0, 13.0}};
    const FeatureRows built = build_graph_regression_rows(embeddings, rows);
    ASSERT_EQ(built.size(), 2U);
    ASSERT_EQ(built[0].size(), 34U);
    EXPECT_EQ(built[0][0], 10.0);
    EXPECT_EQ(built[1][1], 13.0);
    for (std::size_t k = 0; k < 8; ++k) {
        // Row 0 pairs node 2 with itself, so both embedding blocks hold node 2's values and the
        // difference block is zero.
        const float s = embeddings[2][k];
        EXPECT_EQ(built[0][2 + k], static_cast<double>(s));
        EXPECT_EQ(built[0][10 + k], static_cast<double>(s));
        EXPECT_EQ(built[0][18 + k], 0.0);  // (s, s): no distance
        EXPECT_EQ(built[0][26 + k], static_cast<double>(s * s));
        const float u = embeddings[0][k];
        const float v = embeddings[1][k];
        // The expected difference and product are taken in float and then widened, so the builder
        // must do the same to match exactly.
        EXPECT_EQ(built[1][18 + k], static_cast<double>(std::fabs(u - v)));
        EXPECT_EQ(built[1][26 + k], static_cast<double>(u * v));
    }
}

// The checks run in this order: dense length, target length, node id range, target id range. Each
// reset clears the previous fault so that the next one is reached.
TEST(StandaloneFeatureRows, Refusals) {
    const FloatRowList embeddings = feature_rows(10, 2);
    GraphRegressionRows rows = node_rows(5);
    rows.dense = DenseRows{};
    EXPECT_EQ(neural_error_of([&] { build_graph_regression_rows(embeddings, rows); }),
              "invalid argument: dense length 0 does not match row_nodes length 5");
    rows.dense.reset();
    rows.row_targets = std::vector<std::uint64_t>{1};
    EXPECT_EQ(neural_error_of([&] { build_graph_regression_rows(embeddings, rows); }),
              "invalid argument: row_targets length 1 does not match row_nodes length 5");
    rows.row_targets.reset();
    // Id 10 equals the count of 10 embeddings, so the valid ids are 0 to 9.
    rows.row_nodes[3] = 10;
    EXPECT_EQ(neural_error_of([&] { build_graph_regression_rows(embeddings, rows); }),
              "invalid argument: row node id exceeds fitted node count");
    // pair_rows gives target (node + 1) mod 5; setting one target to 10 trips only the target
    // check.
    rows = pair_rows(5);
    (*rows.row_targets)[1] = 10;
    EXPECT_EQ(neural_error_of([&] { build_graph_regression_rows(embeddings, rows); }),
              "invalid argument: row target id exceeds fitted node count");
}

// ---- Pair scores -------------------------------------------------------------------------------

TEST(StandaloneLinkScoring, SigmoidOfTheDotProduct) {
    const auto cpu = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::PairScoring);
    const FloatRowList embeddings{{1.0F, 0.0F}, {0.0F, 2.0F}, {1.5F, -0.5F}};
    const std::vector<NodePair> pairs{{0, 1}, {2, 0}, {2, 2}};
    const std::vector<double> scores = score_link_pairs(embeddings, pairs, cpu);
    ASSERT_EQ(scores.size(), 3U);
    // Pair (0, 1) has dot product 1·0 + 0·2 = 0, so its score is exactly 0.5. Pair (2, 0) gives
    // 1.5, and (2, 2) gives 1.5² + 0.5² = 2.5.
    EXPECT_EQ(scores[0], 0.5);
    EXPECT_DOUBLE_EQ(scores[1], 1.0 / (1.0 + std::exp(-1.5)));
    EXPECT_DOUBLE_EQ(scores[2], 1.0 / (1.0 + std::exp(-2.5)));
    // No pairs give no scores. Empty embeddings are refused, and so is node 3 when there are only
    // three nodes.
    EXPECT_TRUE(score_link_pairs(embeddings, {}, cpu).empty());
    EXPECT_EQ(neural_error_of([&] { score_link_pairs({}, pairs, cpu); }),
              "invalid argument: pair scoring embeddings cannot be empty");
    const std::vector<NodePair> outside{{0, 3}};
    EXPECT_EQ(neural_error_of([&] { score_link_pairs(embeddings, outside, cpu); }),
              "invalid argument: source or target node id exceeds node count");
}

// ---- Results do not depend on the pool size -----------------------------------------------------

TEST(StandaloneModels, ResultsDoNotDependOnThePoolSize) {
    const FloatRowList features = feature_rows(12, 3);
    const GraphRegressionRows rows = pair_rows(12);
    const std::vector<double> target = node_targets(12);
    std::vector<std::vector<double>> predictions;
    // The same fits run in a pool of 1 thread and a pool of 8. predictions ends up as graphsage@1,
    // node2vec@1, graphsage@8, node2vec@8, hence the comparisons of 0 with 2 and 1 with 3.
    for (const std::size_t threads : {1U, 8U}) {
        base::WorkerPool(threads).run([&] {
            auto regressor = StandaloneGraphSageRegressor::create(cpu_config(), {3}, small_booster());
            regressor.fit(features, {ring_edges(12)}, rows, target);
            predictions.push_back(regressor.predict(features, rows));
            auto node2vec = StandaloneNode2VecRegressor::create(small_node2vec_config(), small_booster());
            node2vec.fit(12, ring_edges(12), std::nullopt, rows, target);
            predictions.push_back(node2vec.predict(rows));
        });
    }
    // Exact equality: the pool size must not change any bit of a prediction.
    EXPECT_EQ(predictions[0], predictions[2]);
    EXPECT_EQ(predictions[1], predictions[3]);
}

// ---- Rebuilt models are checked before use ------------------------------------------------------

TEST(StandaloneModels, RebuildRefusesStatesThatDoNotGoTogether) {
    const FloatRowList features = feature_rows(12, 3);
    auto regressor = StandaloneGraphSageRegressor::create(cpu_config(), {3}, small_booster());
    regressor.fit(features, {ring_edges(12)}, node_rows(12), node_targets(12));
    const auto artifact = regressor.to_artifact();
    // A rebuilt regressor must predict exactly as the one it came from.
    EXPECT_EQ(StandaloneGraphSageRegressor::from_artifact(artifact).predict(features, node_rows(12)),
              regressor.predict(features, node_rows(12)));

    auto wider = artifact;
    // The booster was fitted on 4 features. Node rows hold the embedding plus the dense width, so
    // a dense width of 2 makes 6 and the rebuild is refused.
    wider.dense_width = 2;
    EXPECT_EQ(neural_error_of([&] { StandaloneGraphSageRegressor::from_artifact(wider); }),
              "invalid argument: invalid standalone regressor state: the model has 4 features but the rows of "
              "this regressor hold 6");
    auto pair = artifact;
    pair.mode = EmbeddingRegressionMode::Pair;
    // Pair mode changes the row layout the booster was fitted on. Only the fact that some refusal
    // occurs is pinned, not its text.
    EXPECT_NE(neural_error_of([&] { StandaloneGraphSageRegressor::from_artifact(pair); }), "no error");
    auto input = artifact;
    input.input_dim = 5;
    EXPECT_EQ(neural_error_of([&] { StandaloneGraphSageRegressor::from_artifact(input); }),
              "invalid argument: invalid standalone regressor state: input_dim 5 does not match the encoder's "
              "input_dim 3");
    auto settings = artifact;
    // The booster settings are validated again on rebuild, and their message is nested behind
    // "booster_config: ".
    settings.booster_config.n_estimators = 0;
    EXPECT_EQ(neural_error_of([&] { StandaloneGraphSageRegressor::from_artifact(settings); }),
              "invalid argument: invalid standalone regressor state: booster_config: n_estimators "
              "must be positive");

    auto predictor = StandaloneGraphSageLinkPredictor::create(cpu_config(), {3});
    predictor.fit(features, {ring_edges(12)});
    auto link = predictor.to_artifact();
    // The link predictor checks its input_dim against the encoder in the same way, under its own
    // prefix.
    link.input_dim = 4;
    EXPECT_EQ(neural_error_of([&] { StandaloneGraphSageLinkPredictor::from_artifact(link); }),
              "invalid argument: invalid standalone link predictor state: input_dim 4 does not match the "
              "encoder's input_dim 3");
}

}  // namespace
}  // namespace ferrolinde::neural
