/*
 * Tests GraphSageEncoder fitting and the link objective beneath it. The encoder tests cover zero
 * epochs, no edges, no layers and a single node. The objective tests cover how
 * accumulate_link_objective sums clamped logistic terms for positive edges and for negatives drawn
 * with splitmix64_next and negative_candidate, and how it polls for interrupts. Fits must be
 * seeded, repeatable and independent of the worker pool size, and a failed fit must leave the
 * encoder unchanged. The only shared state is the negative_polls counter, which the interrupt test
 * resets before it installs its poll function.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "graphsage_test_helpers.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "neural/graphsage/link_objective.hpp"
#include "neural/graphsage/splitmix.hpp"

namespace ferrolinde::neural {
namespace {

using testing::cpu_config;
using testing::feature_rows;
using testing::neural_error_of;
using testing::ring_edges;

// With zero epochs, fit returns exactly the rows encode_graph gave before training, keeps the
// layers and records no loss. It still stores the training neighbours, which must equal the
// graph's neighbour lists with self loops added.
TEST(GraphSageTraining, ZeroEpochsKeepTheInitialWeightsAndStoreTheGraph) {
    auto encoder = GraphSageEncoder::create(cpu_config({4}, 0), 3);
    const auto initial = encoder.layers();
    const auto graph = GraphSageGraph::create(6, ring_edges(6));
    const FloatRowList rows = feature_rows(6, 3);
    const FloatRowList untrained = encoder.encode_graph(graph, rows);
    EXPECT_EQ(encoder.fit(graph, rows), untrained);
    EXPECT_TRUE(encoder.loss_curve().empty());
    EXPECT_EQ(encoder.layers(), initial);
    ASSERT_TRUE(encoder.training_neighbors().has_value());
    EXPECT_EQ(*encoder.training_neighbors(), GraphSageGraph::with_self_loops(graph.neighbors()));
}

// An edgeless graph must record a loss of exactly 0 for each of the three epochs and leave every
// weight bit-identical.
TEST(GraphSageTraining, WithoutEdgesEveryEpochLosesNothingAndNothingMoves) {
    auto encoder = GraphSageEncoder::create(cpu_config({4}, 3), 3);
    const auto initial = encoder.layers();
    encoder.fit(GraphSageGraph::create(5, {}), feature_rows(5, 3));
    EXPECT_EQ(encoder.loss_curve(), std::vector<float>(3, 0.0F));
    EXPECT_EQ(encoder.layers(), initial);
}

// With no hidden widths the encoder has no layers, so fit returns the features unchanged and
// records one zero loss per epoch. No training neighbours are kept in this case.
TEST(GraphSageTraining, WithoutLayersTheLossCurveIsZeros) {
    auto encoder = GraphSageEncoder::create(cpu_config({}, 4), 2);
    const FloatRowList rows = feature_rows(3, 2);
    EXPECT_EQ(encoder.fit(GraphSageGraph::create(3, {{0, 1}}), rows), rows);
    EXPECT_EQ(encoder.loss_curve(), std::vector<float>(4, 0.0F));
    EXPECT_FALSE(encoder.training_neighbors().has_value());
}

// A single node with a self edge has no other node to use as a negative, so the epoch's loss is
// just the positive term of the node against itself. The scale example follows 3 edges × (1 + 4
// negatives) = 15, giving 1/15.
TEST(GraphSageTraining, OneNodeDrawsNoNegatives) {
    auto encoder = GraphSageEncoder::create(cpu_config({3}, 1), 2);
    const auto graph = GraphSageGraph::create(1, {{0, 0}});
    const FloatRowList rows = {{0.5F, -1.0F}};
    const std::vector<float> before = encoder.encode_graph(graph, rows)[0];
    encoder.fit(graph, rows);
    // The loss curve holds the loss each epoch starts from, so the expected value uses the
    // embedding computed before fit.
    const float probability = stable_sigmoid(embedding_dot(before, before));
    ASSERT_EQ(encoder.loss_curve().size(), 1u);
    // The positive probability is clamped to [2^-23, 0.9999999] before the logarithm. Exact
    // equality requires fit to evaluate this same float expression, with a scale of 1 for one edge
    // and no negatives.
    EXPECT_EQ(encoder.loss_curve()[0], -std::log(std::fmin(0.9999999F, std::fmax(probability, 0x1p-23F))));
    EXPECT_EQ(link_objective(1, 1, 4).negatives_per_edge, 0u);
    EXPECT_EQ(link_objective(2, 3, 4).scale, 1.0F / 15.0F);
}

TEST(LinkObjective, NegativesAvoidTheSourcesTargets) {
    // Three nodes and the edges (0, 1), (0, 2): every negative of source 0 must be node 0, found
    // either by a draw of 0 or by the scan after 32 rejections.
    const FloatRowList embeddings = {{0.5F, 0.25F}, {1.0F, -1.0F}, {-2.0F, 0.5F}};
    const std::vector<GraphSageEdge> edges = {{0, 1}, {0, 2}};
    const auto graph = GraphSageGraph::create(3, edges);
    // Three nodes, two edges and three negatives per edge.
    LinkObjective objective = link_objective(3, edges.size(), 3);
    // The splitmix state is passed by reference and advanced by every draw, so it is checked
    // afterwards to show that draws took place.
    std::uint64_t state = 99;
    FloatRowList gradient(3, std::vector<float>(2, 0.0F));
    const float loss = accumulate_link_objective(objective, embeddings, edges, graph.neighbors(), state, gradient);
    float expected = 0.0F;
    for (const auto& [source, target] : edges) {
        // Each edge adds the positive term -ln(clamped p) plus three negative terms. Every
        // negative is node 0 against itself, and the negative term clamps 1 - q only from below.
        // The loss is compared with this unscaled sum.
        const float p = stable_sigmoid(embedding_dot(embeddings[source], embeddings[target]));
        expected = expected - std::log(std::fmin(0.9999999F, std::fmax(p, 0x1p-23F)));
        for (int draw = 0; draw < 3; ++draw) {
            const float q = stable_sigmoid(embedding_dot(embeddings[0], embeddings[0]));
            expected = expected - std::log(std::fmax(1.0F - q, 0x1p-23F));
        }
    }
    EXPECT_EQ(loss, expected);
    EXPECT_NE(state, 99u);

    // A source whose edges reach every node draws nothing: the generator stays where it was.
    const std::vector<GraphSageEdge> all = {{1, 0}, {1, 1}, {1, 2}};
    const auto full = GraphSageGraph::create(3, all);
    std::uint64_t untouched = 7;
    // Source 1 has edges to all three nodes, so no candidate is left and the state must stay at 7.
    accumulate_link_objective(link_objective(3, 3, 5), embeddings, all, full.neighbors(), untouched, gradient);
    EXPECT_EQ(untouched, 7u);
}

// negative_candidate must give the exact integer remainder even for counts above 2^53, where a
// double cannot hold every integer, and up to the 64-bit maximum.
TEST(LinkObjective, CandidatesAreTheIntegerRemainder) {
    const std::uint64_t counts[] = {2,
                                    3,
                                    7,
                                    10'000,
                                    (std::uint64_t{1} << 53) + 1,
                                    (std::uint64_t{1} << 63) + 12345,
                                    std::numeric_limits<std::uint64_t>::max()};
    std::uint64_t state = 5;
    for (const std::uint64_t count : counts) {
        for (int draw = 0; draw < 2000; ++draw) {
            // The first three draws are the largest values (max, max - 1, max - 2) to test the top
            // of the range; the rest come from splitmix.
            const std::uint64_t value = draw < 3 ? std::numeric_limits<std::uint64_t>::max() - draw
                                                 : splitmix64_next(state);
            ASSERT_EQ(negative_candidate(value, count), value % count) << value << " " << count;
        }
    }
}

TEST(LinkObjective, CandidatesReachEveryNodeAboutEvenly) {
    // Taking the remainder of the draw rounded to a double put 99.9 % of the candidates on the
    // multiples of 4 for 100 nodes (of 2 for 34, of 8 for 1000): most nodes were never negatives.
    for (const std::uint64_t count : {std::uint64_t{34}, std::uint64_t{100}, std::uint64_t{1000}}) {
        std::vector<std::uint64_t> hits(count, 0);
        std::uint64_t state = kGraphSageDefaultSeed;
        // 200 draws per node, so 100 nodes take 20 000 draws.
        const std::uint64_t draws = 200 * count;
        for (std::uint64_t draw = 0; draw < draws; ++draw) ++hits[negative_candidate(splitmix64_next(state), count)];
        // 200 expected per node; a binomial spread of about 14, so 120 to 280 leaves more than five
        // standard deviations on either side.
        for (std::uint64_t node = 0; node < count; ++node) {
            EXPECT_GT(hits[node], 120u) << count << " nodes, node " << node;
            EXPECT_LT(hits[node], 280u) << count << " nodes, node " << node;
        }
    }
}

// Two copies of an edge must give exactly twice the loss and twice every gradient entry of one
// copy, so repeated edges are never merged. The neighbour lists come from a single copy in both
// calls.
TEST(LinkObjective, RepeatedEdgesCountTwice) {
    const FloatRowList embeddings = {{0.5F, 0.25F}, {1.0F, -1.0F}};
    const LinkObjective objective{2, 0, 1.0F};
    const auto once = GraphSageGraph::create(2, {{0, 1}});
    FloatRowList single(2, std::vector<float>(2, 0.0F));
    FloatRowList twice(2, std::vector<float>(2, 0.0F));
    std::uint64_t state = 1;
    const std::vector<GraphSageEdge> one = {{0, 1}};
    const std::vector<GraphSageEdge> two = {{0, 1}, {0, 1}};
    const float single_loss = accumulate_link_objective(objective, embeddings, one, once.neighbors(), state, single);
    const float double_loss = accumulate_link_objective(objective, embeddings, two, once.neighbors(), state, twice);
    EXPECT_EQ(double_loss, single_loss + single_loss);
    for (std::size_t node = 0; node < 2; ++node) {
        for (std::size_t value = 0; value < 2; ++value) {
            EXPECT_EQ(twice[node][value], single[node][value] + single[node][value]);
        }
    }
}

// 100 × 100 = 10 000 drives the sigmoid to 1, clamped down to 0.9999999. 100 × -100 drives it to
// 0, clamped up to 2^-23, whose cost is 23 ln 2 ≈ 15.942385.
TEST(LinkObjective, LossTermsAreClamped) {
    // A confident positive still costs -ln(0.9999999); a hopeless one costs -ln(2^-23).
    const FloatRowList embeddings = {{100.0F}, {100.0F}, {-100.0F}};
    const LinkObjective objective{3, 0, 1.0F};
    const auto graph = GraphSageGraph::create(3, {{0, 1}, {0, 2}});
    FloatRowList gradient(3, std::vector<float>(1, 0.0F));
    std::uint64_t state = 0;
    const std::vector<GraphSageEdge> confident = {{0, 1}};
    // (Compared within a few ulps: the compiler folds the constant logarithm, the library computes it.)
    EXPECT_FLOAT_EQ(accumulate_link_objective(objective, embeddings, confident, graph.neighbors(), state, gradient),
                    -std::log(0.9999999F));
    // The upper clamp keeps even a confident positive strictly above zero loss.
    EXPECT_GT(-std::log(0.9999999F), 0.0F);
    const std::vector<GraphSageEdge> hopeless = {{0, 2}};
    const float loss = accumulate_link_objective(objective, embeddings, hopeless, graph.neighbors(), state, gradient);
    EXPECT_NEAR(loss, 15.942385F, 1e-5F);
}

// The count lives in a global because the interrupt check is a plain function with no captured
// state.
unsigned negative_polls = 0;
// Asks for a stop only on the second poll, after letting the first one pass.
bool stop_at_second_poll() { return ++negative_polls == 2; }

TEST(LinkObjective, LooksForAStopAmongTheNegativesOfOneEdge) {
    // One edge with 2^22 negatives: the first check, at the edge, lets it go on; a stop asked for
    // at the next check must end the edge's draws, not wait for the next edge.
    const FloatRowList embeddings = {{0.5F}, {1.0F}, {-2.0F}};
    const std::vector<GraphSageEdge> edges = {{0, 1}};
    const auto graph = GraphSageGraph::create(3, edges);
    // With 2^22 negatives on one edge, a poll only at each edge would run every draw before the
    // next chance to stop.
    const LinkObjective objective = link_objective(3, edges.size(), std::uint64_t{1} << 22);
    FloatRowList gradient(3, std::vector<float>(1, 0.0F));
    std::uint64_t state = 5;
    negative_polls = 0;
    // Installs stop_at_second_poll as the stop check for the call below, which must then throw
    // base::Interrupted.
    const base::InterruptScope scope(&stop_at_second_poll, std::chrono::nanoseconds(0));
    EXPECT_THROW(accumulate_link_objective(objective, embeddings, edges, graph.neighbors(), state, gradient),
                 base::Interrupted);
    // Exactly two polls: one at the edge and one among its negatives, after which the call throws
    // without polling again.
    EXPECT_EQ(negative_polls, 2u);
}

// Identical configs and seeds must give bit-identical embeddings, layers and loss curves, with one
// loss per epoch (4).
TEST(GraphSageTraining, FitsAreDeterministicAndSeeded) {
    const auto graph = GraphSageGraph::create(12, ring_edges(12));
    const FloatRowList rows = feature_rows(12, 5);
    GraphSageConfig config = cpu_config({6, 3}, 4);
    auto first = GraphSageEncoder::create(config, 5);
    auto second = GraphSageEncoder::create(config, 5);
    const FloatRowList a = first.fit(graph, rows);
    const FloatRowList b = second.fit(graph, rows);
    EXPECT_EQ(a, b);
    EXPECT_EQ(first.layers(), second.layers());
    EXPECT_EQ(first.loss_curve(), second.loss_curve());
    EXPECT_EQ(first.loss_curve().size(), 4u);
    // A freshly created encoder still has the seeded initial weights, so this comparison shows
    // that training changed them.
    EXPECT_NE(first.layers(), GraphSageEncoder::create(config, 5).layers()) << "training moved the weights";

    // A seed one higher must change the loss curve, through different initial weights or different
    // negatives.
    config.seed += 1;
    auto reseeded = GraphSageEncoder::create(config, 5);
    reseeded.fit(graph, rows);
    EXPECT_NE(reseeded.loss_curve(), first.loss_curve());

    // A second fit continues from the trained weights.
    const FloatRowList again = first.fit(graph, rows);
    EXPECT_NE(again, a);
    EXPECT_EQ(first.loss_curve().size(), 4u);
    EXPECT_NE(first.loss_curve(), second.loss_curve());
}

// The same fit run inside pools of 1 and 8 workers must match bit for bit, so no float sum may
// depend on how the work is split.
TEST(GraphSageTraining, ResultsDoNotDependOnThePoolSize) {
    const auto graph = GraphSageGraph::create(300, ring_edges(300));
    const FloatRowList rows = feature_rows(300, 8);
    const GraphSageConfig config = cpu_config({16, 8}, 3);
    FloatRowList one_thread;
    FloatRowList eight_threads;
    std::vector<float> one_curve;
    std::vector<float> eight_curve;
    base::WorkerPool(1).run([&] {
        auto encoder = GraphSageEncoder::create(config, 8);
        one_thread = encoder.fit(graph, rows);
        one_curve = encoder.loss_curve();
    });
    base::WorkerPool(8).run([&] {
        auto encoder = GraphSageEncoder::create(config, 8);
        eight_threads = encoder.fit(graph, rows);
        eight_curve = encoder.loss_curve();
    });
    EXPECT_EQ(one_thread, eight_threads);
    EXPECT_EQ(one_curve, eight_curve);
}

TEST(GraphSageTraining, AFailedFitLeavesTheEncoderWhole) {
    // A huge learning rate sends the weights to the edge of the float range after the first step,
    // the next embeddings overflow and the fit, which has updated weights by then, refuses them.
    GraphSageConfig config = cpu_config({4}, 3);
    // 3e38 is close to the largest float (about 3.4e38).
    config.learning_rate = 3e38F;
    auto encoder = GraphSageEncoder::create(config, 3);
    const auto graph = GraphSageGraph::create(6, ring_edges(6));
    const FloatRowList rows = feature_rows(6, 3);
    // The artifact taken before fit is the reference that the failed fit must leave unchanged.
    const auto before = encoder.to_artifact();
    EXPECT_EQ(neural_error_of([&] { encoder.fit(graph, rows); }),
              "invalid argument: fit produced non-finite weights or embeddings");
    // The failed fit must restore the weights, loss curve and everything else in the artifact, and
    // must not store training neighbours.
    EXPECT_EQ(encoder.to_artifact(), before);
    EXPECT_FALSE(encoder.training_neighbors().has_value());

    // The number of feature rows must equal the graph's node count, here 5 against 6.
    EXPECT_EQ(neural_error_of([&] { encoder.fit(graph, feature_rows(5, 3)); }),
              "invalid argument: expected 6 rows of features, got 5");
}

}  // namespace
}  // namespace ferrolinde::neural
