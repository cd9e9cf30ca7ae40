/*
 * Tests the relation-typed GraphSAGE encoder. It covers the order in which create refuses bad
 * arguments, how the weights come from the seeded splitmix stream, and that the forward pass
 * matches a double-precision reference built from per-relation neighbour means. encode uses the
 * lists stored by the last fit only when the row count matches; otherwise every node stands alone.
 * encode_graph and fit accept a built graph or a node count with edges, and both check ids,
 * relations and rows in a fixed order before any lists are built. With no hidden layers, features
 * pass through unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "graphsage_test_helpers.hpp"
#include "hetero_test_helpers.hpp"
#include "neural/graphsage/hetero_graphsage_encoder.hpp"
#include "neural/graphsage/link_objective.hpp"
#include "neural/graphsage/splitmix.hpp"

namespace ferrolinde::neural {
namespace {

using testing::feature_rows;
using testing::hetero_cpu_config;
using testing::neural_error_of;
using testing::typed_ring_edges;

// The forward pass in double precision, straight from the definition: per layer and node, the
// mean of the neighbours' rows under each relation, then bias + x·self + Σ_r mean_r·rel_r, through
// a ReLU on every layer but the last (and on the last too when `relu_output` is set).
std::vector<std::vector<double>> reference_forward(const FloatRowList& rows,
                                                   const std::vector<HeteroGraphSageLayer>& layers,
                                                   const RelationNeighbourLists& table, bool relu_output = false) {
    // The rows are widened to double once, so the reference carries no single-precision rounding
    // and expect_close only has to absorb the encoder's float error.
    std::vector<std::vector<double>> current;
    for (const auto& row : rows) current.emplace_back(row.begin(), row.end());
    for (std::size_t index = 0; index < layers.size(); ++index) {
        const HeteroGraphSageLayer& layer = layers[index];
        // With two layers, layer 0 is rectified and layer 1 stays linear unless relu_output forces
        // a ReLU on it too.
        const bool relu = relu_output || index + 1 < layers.size();
        const std::size_t in = layer.in_dim;
        const std::size_t out = layer.out_dim;
        std::vector<std::vector<double>> next(current.size(), std::vector<double>(out));
        for (std::size_t node = 0; node < current.size(); ++node) {
            for (std::size_t o = 0; o < out; ++o) {
                double sum = layer.bias[o];
                // Weights are row-major in_dim × out_dim, so entry (k, o) sits at k * out + o;
                // with out = 4, input 2 feeding output 1 is index 9.
                for (std::size_t k = 0; k < in; ++k) sum += current[node][k] * layer.self_weight[k * out + o];
                for (std::uint64_t relation = 0; relation < table.relation_count(); ++relation) {
                    const auto list = table.of(node, relation);
                    // An empty list adds nothing instead of dividing by zero, which leaves bias +
                    // x·self for a node with no neighbours under a relation. Neighbour ids index
                    // current directly, so they must be below the row count.
                    for (std::size_t k = 0; k < in && !list.empty(); ++k) {
                        double mean = 0.0;
                        for (const std::uint64_t neighbour : list) mean += current[neighbour][k];
                        mean /= static_cast<double>(list.size());
                        sum += mean * layer.relation_weights[relation][k * out + o];
                    }
                }
                next[node][o] = relu ? std::max(sum, 0.0) : sum;
            }
        }
        // Each node of a layer reads only the previous layer's values, so the new layer is built
        // aside and only then replaces the old one.
        current = std::move(next);
    }
    return current;
}

// The tolerance is absolute for expected values up to 1 in magnitude and relative above that: with
// 1e-5, an expected 0.3 allows 1e-5 and an expected 200 allows 2e-3.
void expect_close(const FloatRowList& actual, const std::vector<std::vector<double>>& expected, double tolerance) {
    // ASSERT returns from the helper on a shape mismatch, so the loops below never index past a
    // row.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t row = 0; row < actual.size(); ++row) {
        ASSERT_EQ(actual[row].size(), expected[row].size());
        for (std::size_t value = 0; value < actual[row].size(); ++value) {
            EXPECT_NEAR(actual[row][value], expected[row][value],
                        tolerance * std::max(1.0, std::abs(expected[row][value])))
                << "row " << row << " value " << value;
        }
    }
}

// One create call that must fail, and the message its error text must start with.
struct CreateRefusal {
    std::uint64_t input_dim;
    std::uint64_t relation_count;
    std::vector<std::uint64_t> hidden_dims;
    std::string backend;
    std::string message;
};

TEST(HeteroGraphSageEncoder, CreateRefusesInOrder) {
    // The first case is wrong in every field and still reports the input dimension, so each later
    // case fixes one more field to reach the next check. The last case asks for 2^62 relations and
    // is refused by a size estimate.
    const std::vector<CreateRefusal> cases = {
        {0, 0, {0}, "nope", "input feature dimension must be positive"},
        {3, 0, {0}, "nope", "relation_count must be positive for a hetero model"},
        {3, 2, {8, 0}, "nope", "hidden_dims must contain only positive values"},
        {3, 2, {8}, "nope", "backend nope does not implement GraphSAGE dense propagation"},
        {3, 1ULL << 62, {8}, "cpu", "relation-typed GraphSAGE layers of these widths needs an estimated"},
    };
    for (const CreateRefusal& refusal : cases) {
        HeteroGraphSageConfig config = hetero_cpu_config(refusal.hidden_dims);
        config.backend.selected = refusal.backend;
        const std::string text =
            neural_error_of([&] { HeteroGraphSageEncoder::create(config, refusal.input_dim, refusal.relation_count); });
        // The prefix "invalid argument: " is 18 characters, so only it and the listed message are
        // compared; messages that go on, such as the size estimate, still match.
        EXPECT_EQ(text.substr(0, 18 + refusal.message.size()), "invalid argument: " + refusal.message);
    }
    // The training rates: any finite learning rate (zero and negative ones too), a finite decay that
    // is not negative. A value the caller gave beyond single precision is refused as such where
    // the finiteness of its setting is tested, so after the learning rate's own test for the decay.
    const struct {
        double learning_rate;
        double l2;
        const char* message;
    } rates[] = {
        {-1.0, 0.0, "no error"},
        {0.0, 0.0, "no error"},
        {NAN, 0.0, "invalid argument: learning_rate must be finite"},
        {INFINITY, 1e300, "invalid argument: learning_rate must be finite"},
        {0.05, NAN, "invalid argument: l2_regularization must be finite and non-negative"},
        {0.05, -1e-5, "invalid argument: l2_regularization must be finite and non-negative"},
        {-1e300, 0.0, "invalid argument: learning_rate -1e+300 exceeds single precision"},
        {1e300, NAN, "invalid argument: learning_rate 1e+300 exceeds single precision"},
        {0.05, -1e39, "invalid argument: l2_regularization -1e+39 exceeds single precision"},
    };
    // The narrowed settings let create name a value that did not fit a float. It does so where
    // that field's finiteness is tested: in {1e300, NaN} the learning rate's overflow is reported
    // before the NaN decay, and in {0.05, -1e39} the decay's overflow is reported. An infinite
    // input is reported as not finite rather than as beyond single precision.
    for (const auto& rate : rates) {
        HeteroGraphSageConfig odd = hetero_cpu_config({2}, 0);
        NarrowedSettings narrowed;
        odd.learning_rate = narrowed.narrow("learning_rate", rate.learning_rate);
        odd.l2_regularization = narrowed.narrow("l2_regularization", rate.l2);
        EXPECT_EQ(neural_error_of([&] { HeteroGraphSageEncoder::create(odd, 2, 1, narrowed); }), rate.message)
            << rate.learning_rate << " " << rate.l2;
        // The refusals that come first still do.
        EXPECT_EQ(neural_error_of([&] { HeteroGraphSageEncoder::create(odd, 0, 1, narrowed); }),
                  "invalid argument: input feature dimension must be positive");
    }
}

TEST(HeteroGraphSageEncoder, RelationBlocksAreDrawnBeforeTheSelfBlock) {
    HeteroGraphSageConfig config = hetero_cpu_config({4, 2});
    config.seed = 12345;
    const auto encoder = HeteroGraphSageEncoder::create(config, 3, 2);
    EXPECT_EQ(encoder.output_dim(), 2u);
    EXPECT_EQ(encoder.relation_count(), 2u);
    // Replaying the stream from the seed reproduces each weight in draw order: relation 0,
    // relation 1, self, then the next layer. Reading a block out of order would shift every later
    // value.
    std::uint64_t state = config.seed;
    const auto expect_block = [&state](const std::vector<float>& block, float scale) {
        for (const float weight : block) EXPECT_EQ(weight, splitmix_initial_weight(state, scale));
    };
    // Layer 0: 2 × 3 × 4 relation values, then 3 × 4 self values, scale 1/sqrt(3); the stream runs on.
    const auto& first = encoder.layers()[0];
    ASSERT_EQ(first.relation_weights.size(), 2u);
    // The scale is 1/sqrt(in_dim): 1/sqrt(3) for layer 0's three inputs, then 1/sqrt(4) = 0.5 for
    // layer 1's four.
    expect_block(first.relation_weights[0], 1.0F / std::sqrt(3.0F));
    expect_block(first.relation_weights[1], 1.0F / std::sqrt(3.0F));
    expect_block(first.self_weight, 1.0F / std::sqrt(3.0F));
    EXPECT_EQ(first.bias, std::vector<float>(4, 0.0F));
    const auto& second = encoder.layers()[1];
    expect_block(second.relation_weights[0], 0.5F);
    expect_block(second.relation_weights[1], 0.5F);
    expect_block(second.self_weight, 0.5F);
    // Every initial self weight lies within a tenth of the layer's scale.
    for (const float weight : first.self_weight) EXPECT_LE(std::abs(weight), 0.1F / std::sqrt(3.0F));

    // The same seed gives identical layers, and a seed one apart gives different ones.
    EXPECT_EQ(HeteroGraphSageEncoder::create(config, 3, 2).layers(), encoder.layers());
    config.seed = 12346;
    EXPECT_NE(HeteroGraphSageEncoder::create(config, 3, 2).layers(), encoder.layers());
}

TEST(HeteroGraphSageEncoder, ForwardIsPerRelationMeanAggregation) {
    // Nine nodes and three relations, with ring edges spread over the relations.
    const auto graph = HeteroGraphSageGraph::create(9, 3, typed_ring_edges(9, 3));
    const FloatRowList rows = feature_rows(9, 5);
    const auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({6, 3}), 5, 3);
    const FloatRowList embeddings = encoder.encode_graph(graph, rows);
    expect_close(embeddings, reference_forward(rows, encoder.layers(), graph.neighbors()), 1e-5);
    // The last layer is linear: its values take either sign.
    std::size_t negative = 0;
    for (const auto& row : embeddings) {
        for (const float value : row) negative += value < 0.0F ? 1 : 0;
    }
    EXPECT_GT(negative, 0u);
    EXPECT_LT(negative, 27u);
}

TEST(HeteroGraphSageEncoder, ANodeWithoutNeighboursSeesOnlyItsOwnRow) {
    // Node 3 has no edges under any relation: bias + x·self in every layer.
    const auto graph = HeteroGraphSageGraph::create(4, 2, {{0, 1, 0}, {1, 2, 1}, {2, 0, 1}});
    const FloatRowList rows = feature_rows(4, 3);
    const auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({4}), 3, 2);
    // The reference runs on node 3's row alone against a one-node edgeless table, which matches
    // its value in the full graph only because no edge touches it.
    const auto isolated = reference_forward({rows[3]}, encoder.layers(), RelationNeighbourLists::edgeless(1, 2));
    expect_close({encoder.encode_graph(graph, rows)[3]}, isolated, 1e-6);
}

TEST(HeteroGraphSageEncoder, EncodeUsesTheFitsListsOnlyForAMatchingRowCount) {
    const auto graph = HeteroGraphSageGraph::create(6, 2, typed_ring_edges(6));
    const FloatRowList rows = feature_rows(6, 3);
    // The second argument of hetero_cpu_config is the epoch count, as the loss-curve lengths in
    // these tests show.
    auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({4}, 2), 3, 2);
    // Never fitted: no lists, every node on its own row.
    expect_close(encoder.encode(rows),
                 reference_forward(rows, encoder.layers(), RelationNeighbourLists::edgeless(6, 2)), 1e-6);
    // fit stores the graph's lists, and encode reuses them for six rows, so both calls below
    // reproduce fit's embeddings exactly.
    const FloatRowList fitted = encoder.fit(graph, rows);
    EXPECT_EQ(encoder.encode(rows), fitted);
    EXPECT_EQ(encoder.encode_graph(graph, rows), fitted);
    // Seven rows do not match the six stored lists, so encode falls back to treating every node as
    // isolated.
    const FloatRowList seven = feature_rows(7, 3);
    expect_close(encoder.encode(seven),
                 reference_forward(seven, encoder.layers(), RelationNeighbourLists::edgeless(7, 2)), 1e-6);
    // Empty input gives empty output without an error.
    EXPECT_EQ(encoder.encode({}), FloatRowList{});
    EXPECT_EQ(neural_error_of([&] { encoder.encode({{1.0F, 2.0F}}); }),
              "invalid argument: row 0 has width 2, expected 3");
}

TEST(HeteroGraphSageEncoder, RowAndRelationCountsAreChecked) {
    const auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({4}), 3, 2);
    // A graph with three relations is refused by an encoder made for two, even though the rows
    // themselves are valid.
    const auto three = HeteroGraphSageGraph::create(5, 3, {});
    EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(three, feature_rows(5, 3)); }),
              "invalid argument: relation count must match hetero neighbor tensor");
    const auto graph = HeteroGraphSageGraph::create(5, 2, {});
    // Four rows of width 7 are refused for their count, so the row count is checked before any
    // width.
    EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(graph, feature_rows(4, 7)); }),
              "invalid argument: expected 5 rows of features, got 4");
    FloatRowList rows = feature_rows(5, 3);
    // Dropping the last value of row 2 leaves it two wide.
    rows[2].pop_back();
    EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(graph, rows); }),
              "invalid argument: row 2 has width 2, expected 3");
}

// From a node count and edges, the graph's checks come first, then the feature rows, and only then
// are the relation lists built: a node count far beyond the rows given is refused by the row count.
TEST(HeteroGraphSageEncoder, NodeCountIsCheckedAgainstTheRowsBeforeTheGraphIsBuilt) {
    // The huge count is 10^18 nodes.
    constexpr std::uint64_t huge = 1'000'000'000'000'000'000ULL;
    FloatRowList narrow = feature_rows(3, 2);
    // Row 2 gets a third value and becomes too wide.
    narrow[2].push_back(0.5F);
    struct Case {
        const char* name;
        std::uint64_t node_count;
        std::vector<HeteroTypedEdge> edges;
        FloatRowList rows;
        std::string message;
    };
    // The cases walk the checks in order: node count, node ids, relation ids against the encoder's
    // two relations, row count, then row widths.
    const std::vector<Case> cases = {
        {"no nodes", 0, {{0, 1, 0}}, feature_rows(3, 2),
         "invalid argument: node_count must be positive for a heterogeneous graph"},
        {"target beyond a huge count", huge, {{0, huge, 0}}, feature_rows(3, 2),
         "invalid argument: node id 1000000000000000000 exceeds graph size 1000000000000000000"},
        {"relation beyond the encoder's", huge, {{0, 1, 2}}, feature_rows(3, 2),
         "invalid argument: relation id 2 exceeds relation count 2"},
        {"huge count, three rows", huge, {{0, 1, 1}}, feature_rows(3, 2),
         "invalid argument: expected 1000000000000000000 rows of features, got 3"},
        {"largest count", std::numeric_limits<std::uint64_t>::max(), {}, feature_rows(3, 2),
         "invalid argument: expected 18446744073709551615 rows of features, got 3"},
        {"a row too wide", 3, {{0, 1, 0}}, narrow, "invalid argument: row 2 has width 3, expected 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh encoder, so the empty loss curve reflects only this refused fit.
        auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({3}, 1), 2, 2);
        EXPECT_EQ(neural_error_of([&] { encoder.fit(c.node_count, c.edges, c.rows); }), c.message);
        EXPECT_TRUE(encoder.loss_curve().empty());
        // encode_graph with a node count and edges gives the same refusal as fit, in the same
        // order.
        EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(c.node_count, c.edges, c.rows); }), c.message);
    }
}

TEST(HeteroGraphSageEncoder, NodeCountFormGivesWhatTheBuiltGraphGives) {
    const std::vector<HeteroTypedEdge> edges = typed_ring_edges(6);
    const FloatRowList rows = feature_rows(6, 2);
    // Both encoders are built from the same config and seed, so their fits must agree bit for bit.
    auto by_count = HeteroGraphSageEncoder::create(hetero_cpu_config({3}, 2), 2, 2);
    auto by_graph = HeteroGraphSageEncoder::create(hetero_cpu_config({3}, 2), 2, 2);
    const auto graph = HeteroGraphSageGraph::create(6, 2, edges);
    EXPECT_EQ(by_count.fit(6, edges, rows), by_graph.fit(graph, rows));
    EXPECT_EQ(by_count.loss_curve(), by_graph.loss_curve());
    EXPECT_EQ(by_count.encode_graph(6, edges, rows), by_graph.encode_graph(graph, rows));
}

TEST(HeteroGraphSageEncoder, WithoutLayersFeaturesPassThrough) {
    // No hidden dims means output_dim is the input width, 3; the four epochs each record a zero
    // loss.
    auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({}, 4), 3, 2);
    EXPECT_EQ(encoder.output_dim(), 3u);
    const FloatRowList rows = feature_rows(3, 3);
    const auto graph = HeteroGraphSageGraph::create(3, 2, {{0, 1, 1}});
    EXPECT_EQ(encoder.encode(rows), rows);
    EXPECT_EQ(encoder.encode_graph(graph, rows), rows);
    EXPECT_EQ(encoder.fit(graph, rows), rows);
    EXPECT_EQ(encoder.loss_curve(), std::vector<float>(4, 0.0F));
    // A fit without layers stores no training lists.
    EXPECT_FALSE(encoder.training_neighbors().has_value());
}

}  // namespace
}  // namespace ferrolinde::neural
