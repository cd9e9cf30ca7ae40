/*
 * Tests how the relation-typed encoder trains. With zero epochs fit only stores the lists, and
 * without edges nothing moves. When no negatives can be drawn, the first epoch's loss equals the
 * clamped positive terms summed over the pre-training embeddings. A repeated edge doubles the loss
 * but not the step, and results are the same for any worker-pool size. A failed or interrupted fit
 * leaves the artifact unchanged; the last test runs all three GraphSAGE-family encoders under an
 * interrupt callback that counts polls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "graphsage_test_helpers.hpp"
#include "hetero_test_helpers.hpp"
#include "base/interrupt.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "neural/graphsage/hetero_graphsage_encoder.hpp"
#include "neural/graphsage/hinsage_encoder.hpp"
#include "neural/graphsage/link_objective.hpp"

namespace ferrolinde::neural {
namespace {

using testing::feature_rows;
using testing::hetero_cpu_config;
using testing::neural_error_of;
using testing::typed_ring_edges;

// This is −log of the sigmoid, with the probability clamped to [2^-23, 0.9999999], so a very
// negative score costs about 15.9 rather than infinity. The tests compare it with the encoder's
// loss using exact equality.
float clamped_positive_loss(float score) {
    const float p = stable_sigmoid(score);
    return -std::log(std::fmin(0.9999999F, std::fmax(p, 0x1p-23F)));
}

TEST(HeteroGraphSageTraining, ZeroEpochsKeepTheWeightsAndStoreTheLists) {
    auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({4}, 0), 3, 2);
    const auto initial = encoder.layers();
    const auto graph = HeteroGraphSageGraph::create(6, 2, typed_ring_edges(6));
    const FloatRowList rows = feature_rows(6, 3);
    // With zero epochs, fit returns the untrained embeddings but still stores the graph's lists.
    EXPECT_EQ(encoder.fit(graph, rows), encoder.encode_graph(graph, rows));
    EXPECT_TRUE(encoder.loss_curve().empty());
    EXPECT_EQ(encoder.layers(), initial);
    ASSERT_TRUE(encoder.training_neighbors().has_value());
    EXPECT_EQ(*encoder.training_neighbors(), graph.neighbors());
}

TEST(HeteroGraphSageTraining, WithoutEdgesNothingMoves) {
    auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({4}, 3), 3, 2);
    const auto initial = encoder.layers();
    const auto graph = HeteroGraphSageGraph::create(5, 2, {});
    const FloatRowList rows = feature_rows(5, 3);
    const FloatRowList untrained = encoder.encode_graph(graph, rows);
    EXPECT_EQ(encoder.fit(graph, rows), untrained);
    // Each of the three epochs records a zero loss when there are no pairs to score.
    EXPECT_EQ(encoder.loss_curve(), std::vector<float>(3, 0.0F));
    EXPECT_EQ(encoder.layers(), initial);
}

TEST(HeteroGraphSageTraining, OneNodeWithSelfLoopsDrawsNoNegatives) {
    auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({3}, 1), 2, 2);
    // The only node is also its only target, so there is no other node to draw as a negative.
    const auto graph = HeteroGraphSageGraph::create(1, 2, {{0, 0, 0}, {0, 0, 1}});
    const FloatRowList rows = {{0.5F, -1.0F}};
    const std::vector<float> before = encoder.encode_graph(graph, rows)[0];
    encoder.fit(graph, rows);
    // The loss uses the embeddings from before the step, so the first epoch's term comes from the
    // untrained output.
    const float term = clamped_positive_loss(embedding_dot(before, before));
    ASSERT_EQ(encoder.loss_curve().size(), 1u);
    // Adding to 0.0F in edge order reproduces the float summation, which is what lets the
    // comparison be exact.
    EXPECT_EQ(encoder.loss_curve()[0], 0.0F + term + term);
}

TEST(HeteroGraphSageTraining, ASourceJoinedToEveryNodeDrawsNoNegatives) {
    // Node 0 reaches 0, 1 and 2 (under mixed relations): its edges are positives only, so with
    // many negatives asked the loss is still the sum of the three positive terms.
    const std::vector<HeteroTypedEdge> edges = {{0, 0, 1}, {0, 1, 0}, {0, 2, 1}};
    const auto graph = HeteroGraphSageGraph::create(3, 2, edges);
    const FloatRowList rows = feature_rows(3, 2);
    HeteroGraphSageConfig config = hetero_cpu_config({3}, 1);
    config.negative_samples = 5;
    auto encoder = HeteroGraphSageEncoder::create(config, 2, 2);
    const FloatRowList before = encoder.encode_graph(graph, rows);
    encoder.fit(graph, rows);
    float expected = 0.0F;
    // Summing in edge order from 0.0F matches the recorded loss bit for bit.
    for (const HeteroTypedEdge& edge : edges) {
        expected = expected + clamped_positive_loss(embedding_dot(before[edge.source], before[edge.target]));
    }
    EXPECT_EQ(encoder.loss_curve()[0], expected);
}

TEST(HeteroGraphSageTraining, ARepeatedEdgeDoublesItsLossButNotItsStep) {
    // E = 2 halves the scale and counts the pair twice, so the summed gradient (and the step) is
    // the same as for the edge given once, bit for bit; the loss is twice the single pair's.
    HeteroGraphSageConfig config = hetero_cpu_config({3}, 1);
    // With no negatives only positive terms count, and a rate of 0.5 is large enough that one step
    // changes the weights.
    config.negative_samples = 0;
    config.learning_rate = 0.5F;
    const FloatRowList rows = feature_rows(3, 2);
    auto once = HeteroGraphSageEncoder::create(config, 2, 2);
    auto twice = HeteroGraphSageEncoder::create(config, 2, 2);
    once.fit(HeteroGraphSageGraph::create(3, 2, {{0, 1, 1}}), rows);
    twice.fit(HeteroGraphSageGraph::create(3, 2, {{0, 1, 1}, {0, 1, 1}}), rows);
    EXPECT_EQ(twice.loss_curve()[0], once.loss_curve()[0] + once.loss_curve()[0]);
    EXPECT_EQ(twice.layers(), once.layers());
    // This check shows the step really moved the weights, so the equality above is not trivially
    // true.
    EXPECT_NE(once.layers(), HeteroGraphSageEncoder::create(config, 2, 2).layers());
}

TEST(HeteroGraphSageTraining, FitsAreReproducibleAndIndependentOfThePoolSize) {
    const auto graph = HeteroGraphSageGraph::create(300, 3, typed_ring_edges(300, 3));
    const FloatRowList rows = feature_rows(300, 6);
    const auto fit_with = [&](std::size_t threads) {
        auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({8, 4}, 3), 6, 3);
        FloatRowList embeddings;
        // The fit runs inside a pool of the given size; the artifact text and the embeddings must
        // both be independent of that size.
        base::WorkerPool(threads).run([&] { embeddings = encoder.fit(graph, rows); });
        return std::pair(encoder.to_artifact_json(), embeddings);
    };
    const auto one = fit_with(1);
    const auto eight = fit_with(8);
    EXPECT_EQ(one, eight);
    EXPECT_EQ(fit_with(1), one);
    auto other_seed = hetero_cpu_config({8, 4}, 3);
    other_seed.seed = 7;
    auto encoder = HeteroGraphSageEncoder::create(other_seed, 6, 3);
    // A different seed changes the embeddings.
    EXPECT_NE(encoder.fit(graph, rows), one.second);
}

TEST(HeteroGraphSageTraining, TrainingLowersTheLoss) {
    const auto graph = HeteroGraphSageGraph::create(30, 2, typed_ring_edges(30));
    // Thirty epochs on a 30-node ring; the last epoch's loss must be below the first's.
    HeteroGraphSageConfig config = hetero_cpu_config({8}, 30);
    auto encoder = HeteroGraphSageEncoder::create(config, 4, 2);
    encoder.fit(graph, feature_rows(30, 4));
    ASSERT_EQ(encoder.loss_curve().size(), 30u);
    EXPECT_LT(encoder.loss_curve().back(), encoder.loss_curve().front());
}

TEST(HeteroGraphSageTraining, AFailedFitLeavesTheEncoderWhole) {
    HeteroGraphSageConfig config = hetero_cpu_config({4}, 3);
    // A learning rate near the float maximum drives the weights to overflow, and fit refuses the
    // non-finite result.
    config.learning_rate = 3e38F;
    auto encoder = HeteroGraphSageEncoder::create(config, 3, 2);
    const std::string before = encoder.to_artifact_json();
    const auto graph = HeteroGraphSageGraph::create(6, 2, typed_ring_edges(6));
    EXPECT_EQ(neural_error_of([&] { encoder.fit(graph, feature_rows(6, 3)); }),
              "invalid argument: fit produced non-finite weights or embeddings");
    // After the refusal, the artifact text is unchanged and no training lists are stored.
    EXPECT_EQ(encoder.to_artifact_json(), before);
    EXPECT_FALSE(encoder.training_neighbors().has_value());
    // The encoder stays usable: the next fit reaches the ordinary row-count check.
    EXPECT_EQ(neural_error_of([&] { encoder.fit(graph, feature_rows(5, 3)); }),
              "invalid argument: expected 6 rows of features, got 5");
}

// count_polls is passed as a plain function pointer, so its state lives in globals that are reset
// before each fit.
std::atomic<unsigned> polls{0};
unsigned stop_at_poll = 0;

// Returns true exactly on the stop_at_poll-th poll. The count after increment is at least 1, so a
// target of 0 never stops the fit.
bool count_polls() { return ++polls == stop_at_poll; }

// Every GraphSAGE-family fit looks for a stop request on the fitting thread, at least once per
// epoch; a request ends the fit by base::Interrupted and leaves the encoder as it was.
TEST(GraphSageFamilyTraining, FitsLookForAStopEveryEpochAndChangeNothingWhenStopped) {
    constexpr std::uint64_t kEpochs = 6;
    const FloatRowList rows = feature_rows(12, 3);
    const auto homogeneous_graph = GraphSageGraph::create(12, testing::ring_edges(12));
    const auto typed_graph = HeteroGraphSageGraph::create(12, 2, typed_ring_edges(12));
    const std::vector<EdgeTypeTriple> schema = {{0, 0, 0}, {0, 1, 0}};
    // All twelve nodes have type 0, and both schema triples join type 0 to type 0.
    const auto hin_graph =
        HinSageGraph::create(std::vector<std::uint64_t>(12, 0), 1, 2, schema, typed_ring_edges(12));
    auto homogeneous = GraphSageEncoder::create(testing::cpu_config({4, 3}, kEpochs), 3);
    auto hetero = HeteroGraphSageEncoder::create(hetero_cpu_config({4, 3}, kEpochs), 3, 2);
    auto hin = HinSageEncoder::create(testing::hinsage_cpu_config({4, 3}, kEpochs), 3, 1, schema);
    // Each fit, with the encoder's artifact text before it.
    const std::vector<std::pair<std::function<std::string()>, std::function<void()>>> fits = {
        {[&] { return homogeneous.to_artifact_json(); }, [&] { homogeneous.fit(homogeneous_graph, rows); }},
        {[&] { return hetero.to_artifact_json(); }, [&] { hetero.fit(typed_graph, rows); }},
        {[&] { return hin.to_artifact_json(); }, [&] { hin.fit(hin_graph, rows); }},
    };
    for (std::size_t index = 0; index < fits.size(); ++index) {
        const auto& [artifact, fit] = fits[index];
        polls = 0;
        stop_at_poll = 0;
        {
            // While this scope lives, count_polls is polled, so the first fit completes and each
            // of its polls is counted.
            const base::InterruptScope scope(&count_polls, std::chrono::nanoseconds(0));
            fit();
        }
        // Six epochs must give at least six polls.
        EXPECT_GE(polls.load(), kEpochs) << "fit " << index;
        // This is the artifact after the completed fit; the interrupted fit below must leave it
        // unchanged.
        const std::string before = artifact();
        polls = 0;
        // The fourth poll comes before the sixth one that a full fit reaches, so the stop lands
        // mid-fit.
        stop_at_poll = 4;
        const base::InterruptScope scope(&count_polls, std::chrono::nanoseconds(0));
        EXPECT_THROW(fit(), base::Interrupted) << "fit " << index;
        EXPECT_TRUE(scope.interrupted());
        EXPECT_EQ(artifact(), before) << "fit " << index;
    }
    // The completed first fit stored lists on the homogeneous encoder, and the interrupted fit did
    // not clear them.
    EXPECT_TRUE(homogeneous.training_neighbors().has_value());
}

}  // namespace
}  // namespace ferrolinde::neural
