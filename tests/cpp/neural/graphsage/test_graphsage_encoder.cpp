/*
 * Tests for the GraphSAGE encoder: the splitmix64 stream that seeds it, the order in which create
 * refuses bad configurations, how weights are initialised, and how the forward pass compares with
 * a double-precision reference. They also cover how fit and encode_graph check the node count,
 * edges and feature rows, and the rule that encode only works for the graph of the last fit. Every
 * encoder comes from cpu_config, and every error text is read through neural_error_of.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graphsage_test_helpers.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "neural/graphsage/splitmix.hpp"

namespace ferrolinde::neural {
namespace {

using testing::cpu_config;
using testing::feature_rows;
using testing::neural_error_of;

TEST(SplitMix64, MatchesTheReferenceStream) {
    // The published splitmix64 outputs for the seed 0.
    std::uint64_t state = 0;
    // Each call advances the state by one fixed increment and then mixes it, so the state after
    // three calls is three times that increment.
    EXPECT_EQ(splitmix64_next(state), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(splitmix64_next(state), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(splitmix64_next(state), 0x06c45d188009454fULL);
    EXPECT_EQ(state, 3 * 0x9e3779b97f4a7c15ULL);
}

// One refusal case; the fields after the one that should fail also hold bad values, so the
// expected message shows which check runs first.
struct CreateRefusal {
    std::uint64_t input_dim;
    std::vector<std::uint64_t> hidden_dims;
    std::string backend;
    float learning_rate;
    float l2;
    const char* message;
};

class GraphSageCreateRefusals : public ::testing::TestWithParam<CreateRefusal> {};

// The checks run in this order: input dimension, hidden widths, backend, learning_rate,
// l2_regularization.
TEST_P(GraphSageCreateRefusals, FirstFailingCheckWins) {
    const CreateRefusal& refusal = GetParam();
    GraphSageConfig config = cpu_config(refusal.hidden_dims);
    config.backend.selected = refusal.backend;
    config.learning_rate = refusal.learning_rate;
    config.l2_regularization = refusal.l2;
    EXPECT_EQ(neural_error_of([&] { GraphSageEncoder::create(config, refusal.input_dim); }), refusal.message);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// In the first case every field is invalid, yet only the input-dimension message comes back; each
// later case fixes one more field.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphSageCreateRefusals,
    ::testing::Values(
        CreateRefusal{0, {0}, "vulkan", kNaN, kNaN, "invalid argument: input feature dimension must be positive"},
        CreateRefusal{3, {8, 0}, "vulkan", kNaN, kNaN, "invalid argument: hidden_dims must contain only positive values"},
        CreateRefusal{3, {8}, "vulkan", kNaN, kNaN,
                      "invalid argument: backend vulkan does not implement GraphSAGE dense propagation"},
        CreateRefusal{3, {8}, "cpu", kNaN, 0.0F, "invalid argument: learning_rate must be finite"},
        CreateRefusal{3, {8}, "cpu", kInf, -1.0F, "invalid argument: learning_rate must be finite"},
        CreateRefusal{3, {8}, "cpu", -kInf, 0.0F, "invalid argument: learning_rate must be finite"},
        // Any finite rate passes, a negative one too: the decay is tested next.
        CreateRefusal{3, {8}, "cpu", -0.5F, kNaN, "invalid argument: l2_regularization must be finite and non-negative"},
        CreateRefusal{3, {8}, "cpu", 0.1F, -kInf,
                      "invalid argument: l2_regularization must be finite and non-negative"},
        CreateRefusal{3, {8}, "cpu", 0.1F, -1e-5F,
                      "invalid argument: l2_regularization must be finite and non-negative"}));

TEST(GraphSageEncoder, LayersBeyondMemoryAreRefusedBeforeAllocating) {
    // Two 2^31-wide layers give a second weight matrix of 2^62 entries, and one 2^40-wide layer is
    // too large by itself; both must be refused before any allocation.
    for (const auto& hidden : {std::vector<std::uint64_t>{std::uint64_t{1} << 31, std::uint64_t{1} << 31},
                               std::vector<std::uint64_t>{std::uint64_t{1} << 40}}) {
        const std::string text = neural_error_of([&] { GraphSageEncoder::create(cpu_config(hidden), 3); });
        // Only the fixed start and end of the message are checked, because the byte estimate and
        // the machine's memory appear in the middle.
        EXPECT_TRUE(text.starts_with("invalid argument: GraphSAGE layers of these widths needs an estimated ")) << text;
        EXPECT_TRUE(text.ends_with(" bytes of memory of this machine")) << text;
    }
}

TEST(GraphSageEncoder, AcceptsZeroRatesAndAnyCounts) {
    GraphSageConfig climbing = cpu_config({2});
    // A negative learning rate passes create and is stored as given.
    climbing.learning_rate = -0.5F;
    EXPECT_EQ(GraphSageEncoder::create(climbing, 3).config().learning_rate, -0.5F);
    GraphSageConfig config = cpu_config({2});
    config.learning_rate = 0.0F;
    config.l2_regularization = 0.0F;
    config.epochs = 0;
    config.negative_samples = 0;
    const auto encoder = GraphSageEncoder::create(config, 3);
    // Zero epochs, zero negative samples and zero rates are all kept as given.
    EXPECT_EQ(encoder.config(), config);
    EXPECT_EQ(encoder.output_dim(), 2u);
    // Before any fit there is no loss curve and no stored training graph.
    EXPECT_TRUE(encoder.loss_curve().empty());
    EXPECT_FALSE(encoder.training_neighbors().has_value());
}

TEST(GraphSageEncoder, InitialWeightsComeFromOneSeededStream) {
    GraphSageConfig config = cpu_config({3, 2});
    config.seed = 12345;
    const auto encoder = GraphSageEncoder::create(config, 2);
    std::vector<std::uint64_t> outputs;
    std::uint64_t state = 12345;
    // Layer 0 with 2 inputs and 3 outputs uses 12 draws for its self and neighbour weights, and
    // layer 1 then begins at draw 12.
    for (int draw = 0; draw < 14; ++draw) outputs.push_back(splitmix64_next(state));
    const auto weight = [](std::uint64_t draw, float in_dim) {
        // The 64-bit draw is scaled into [0, 1], mapped to [-1, 1], then scaled by 0.1 /
        // sqrt(in_dim).
        const float unit = static_cast<float>(draw) * 0x1p-64F;
        return ((unit + unit) - 1.0F) * (1.0F / std::sqrt(in_dim)) * 0.1F;
    };
    const auto& layers = encoder.layers();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].in_dim, 2u);
    EXPECT_EQ(layers[0].out_dim, 3u);
    EXPECT_EQ(layers[1].in_dim, 3u);
    EXPECT_EQ(layers[1].out_dim, 2u);
    // Self and neighbour weights take draws in turn: self[i] takes draw 2i and neigh[i] takes draw
    // 2i+1, so neigh[5] takes draw 11.
    EXPECT_EQ(layers[0].self_weight[0], weight(outputs[0], 2.0F));
    EXPECT_EQ(layers[0].neigh_weight[0], weight(outputs[1], 2.0F));
    EXPECT_EQ(layers[0].self_weight[1], weight(outputs[2], 2.0F));
    EXPECT_EQ(layers[0].neigh_weight[5], weight(outputs[11], 2.0F));
    EXPECT_EQ(layers[1].self_weight[0], weight(outputs[12], 3.0F));
    EXPECT_EQ(layers[1].neigh_weight[0], weight(outputs[13], 3.0F));
    // Biases start at zero and do not use the stream.
    EXPECT_EQ(layers[0].bias, std::vector<float>(3, 0.0F));

    EXPECT_EQ(GraphSageEncoder::create(config, 2).layers(), layers);
    config.seed = 12346;
    // The same seed rebuilds identical layers, and the next seed gives different ones.
    EXPECT_NE(GraphSageEncoder::create(config, 2).layers(), layers);

    const auto wide = GraphSageEncoder::create(cpu_config({16}), 4);
    // With in_dim 4 the bound is 0.1 / sqrt(4) = 0.05.
    for (const float value : wide.layers()[0].self_weight) EXPECT_LE(std::abs(value), 0.05F);
    for (const float value : wide.layers()[0].neigh_weight) EXPECT_LE(std::abs(value), 0.05F);
}

TEST(GraphSageEncoder, WithoutLayersRowsPassThrough) {
    // With no hidden layers the output width equals the input width.
    const auto encoder = GraphSageEncoder::create(cpu_config({}), 3);
    EXPECT_EQ(encoder.output_dim(), 3u);
    EXPECT_TRUE(encoder.layers().empty());
    const FloatRowList rows = feature_rows(4, 3);
    // With no layers, encode returns the rows unchanged, even though this encoder has never been
    // fitted.
    EXPECT_EQ(encoder.encode(rows), rows);
    const auto graph = GraphSageGraph::create(4, {{0, 1}});
    EXPECT_EQ(encoder.encode_graph(graph, rows), rows);
}

// A plain double-precision mean-aggregation pass over explicit neighbour lists: a ReLU after every
// layer but the last, and after the last too when `relu_output` is set.
FloatRowList reference_forward(const FloatRowList& rows, const std::vector<GraphSageLayer>& layers,
                               const std::vector<std::vector<std::uint64_t>>& lists, bool relu_output = false) {
    // The rows are widened to double so that the float encoder can be compared within 1e-6.
    std::vector<std::vector<double>> current(rows.size());
    for (std::size_t node = 0; node < rows.size(); ++node) current[node].assign(rows[node].begin(), rows[node].end());
    for (std::size_t index = 0; index < layers.size(); ++index) {
        const GraphSageLayer& layer = layers[index];
        // Every layer but the last applies ReLU; the last does so only when relu_output is set.
        const bool relu = relu_output || index + 1 < layers.size();
        std::vector<std::vector<double>> next(rows.size(), std::vector<double>(layer.out_dim));
        for (std::size_t node = 0; node < rows.size(); ++node) {
            // A node with an empty list keeps a zero mean, and the division below is never reached
            // for it.
            std::vector<double> mean(layer.in_dim, 0.0);
            for (const auto neighbour : lists[node]) {
                // Each neighbour adds current/size, which builds the mean from the previous
                // layer's output for every node.
                for (std::size_t k = 0; k < layer.in_dim; ++k) mean[k] += current[neighbour][k] / lists[node].size();
            }
            for (std::size_t o = 0; o < layer.out_dim; ++o) {
                double z = layer.bias[o];
                for (std::size_t k = 0; k < layer.in_dim; ++k) {
                    // Weights are stored row-major with in_dim rows and out_dim columns, so entry
                    // (k, o) sits at k * out_dim + o.
                    z += current[node][k] * layer.self_weight[k * layer.out_dim + o] +
                         mean[k] * layer.neigh_weight[k * layer.out_dim + o];
                }
                next[node][o] = relu ? std::max(z, 0.0) : z;
            }
        }
        current = std::move(next);
    }
    FloatRowList out(rows.size());
    for (std::size_t node = 0; node < rows.size(); ++node) out[node].assign(current[node].begin(), current[node].end());
    return out;
}

TEST(GraphSageEncoder, EncodeGraphIsMeanAggregationWithSelfLoops) {
    const auto encoder = GraphSageEncoder::create(cpu_config({5, 3}), 4);
    const FloatRowList rows = feature_rows(6, 4);
    const auto graph = GraphSageGraph::create(6, {{0, 1}, {0, 2}, {1, 0}, {2, 5}, {3, 2}, {5, 0}, {5, 1}});
    // encode_graph adds self loops by default, so the reference uses the looped lists.
    const auto with_loops = GraphSageGraph::with_self_loops(graph.neighbors()).to_lists();
    const FloatRowList embeddings = encoder.encode_graph(graph, rows);
    const FloatRowList expected = reference_forward(rows, encoder.layers(), with_loops);
    ASSERT_EQ(embeddings.size(), 6u);
    std::size_t negative = 0;
    for (std::size_t node = 0; node < 6; ++node) {
        ASSERT_EQ(embeddings[node].size(), 3u);
        for (std::size_t value = 0; value < 3; ++value) {
            EXPECT_NEAR(embeddings[node][value], expected[node][value], 1e-6);
            negative += embeddings[node][value] < 0.0F ? 1 : 0;
        }
    }
    // The last layer is linear: its values take either sign.
    EXPECT_GT(negative, 0u);
    // 18 is the 6 nodes times 3 outputs; some values are negative, but not all of them.
    EXPECT_LT(negative, 18u);
    GraphSageConfig without = cpu_config({5, 3});
    // With add_self_loop off, the reference must use the graph's own lists.
    without.add_self_loop = false;
    const auto plain = GraphSageEncoder::create(without, 4);
    const FloatRowList plain_expected = reference_forward(rows, plain.layers(), graph.neighbors().to_lists());
    const FloatRowList plain_embeddings = plain.encode_graph(graph, rows);
    for (std::size_t node = 0; node < 6; ++node) {
        for (std::size_t value = 0; value < 3; ++value) {
            EXPECT_NEAR(plain_embeddings[node][value], plain_expected[node][value], 1e-6);
        }
    }
    // Node 4 has no neighbours: its first layer sees only its own row, the self weights and the bias.
    EXPECT_EQ(graph.neighbors().degree(4), 0u);
}

TEST(GraphSageEncoder, EncodeGraphChecksRowsBeforeWidths) {
    const auto encoder = GraphSageEncoder::create(cpu_config({2}), 3);
    const auto graph = GraphSageGraph::create(5, {});
    // Four rows of width 2 give the row-count message, not a width message, so the count is
    // checked first.
    EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(graph, feature_rows(4, 2)); }),
              "invalid argument: expected 5 rows of features, got 4");
    FloatRowList rows = feature_rows(5, 3);
    rows[3].push_back(1.0F);
    EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(graph, rows); }),
              "invalid argument: row 3 has width 4, expected 3");
    // encode on an unfitted encoder also reports the width before its graph check.
    EXPECT_EQ(neural_error_of([&] { encoder.encode(rows); }), "invalid argument: row 3 has width 4, expected 3");
}

// From a node count and edges, the graph's checks come first, then the feature rows, and only then
// are the neighbour lists built: a node count far beyond the rows given (here 10^18, whose lists
// would be refused as larger than the machine's memory if they were sized first) is refused by
// the row count.
TEST(GraphSageEncoder, NodeCountIsCheckedAgainstTheRowsBeforeTheGraphIsBuilt) {
    constexpr std::uint64_t huge = 1'000'000'000'000'000'000ULL;
    FloatRowList narrow = feature_rows(3, 2);
    // Row 1 is now width 1, while the other rows stay width 2.
    narrow[1].pop_back();
    struct Case {
        const char* name;
        std::uint64_t node_count;
        std::vector<GraphSageEdge> edges;
        FloatRowList rows;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no nodes", 0, {{0, 1}}, feature_rows(3, 2),
         "invalid argument: node_count must be positive for a homogeneous graph"},
        {"edge beyond a huge count", huge, {{0, 1}, {huge, 0}}, feature_rows(3, 2),
         "invalid argument: node id 1000000000000000000 exceeds graph size 1000000000000000000"},
        {"edge beyond the rows", 3, {{0, 3}}, feature_rows(2, 2), "invalid argument: node id 3 exceeds graph size 3"},
        {"huge count, three rows", huge, {{0, 1}}, feature_rows(3, 2),
         "invalid argument: expected 1000000000000000000 rows of features, got 3"},
        {"largest count", std::numeric_limits<std::uint64_t>::max(), {}, feature_rows(3, 2),
         "invalid argument: expected 18446744073709551615 rows of features, got 3"},
        {"a row too narrow", 3, {{0, 1}}, narrow, "invalid argument: row 1 has width 1, expected 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoder = GraphSageEncoder::create(cpu_config({3}, 1), 2);
        EXPECT_EQ(neural_error_of([&] { encoder.fit(c.node_count, c.edges, c.rows); }), c.message);
        // A refused fit leaves the loss curve empty.
        EXPECT_TRUE(encoder.loss_curve().empty());
        // The node-count form of encode_graph refuses in the same order and with the same text as
        // fit.
        EXPECT_EQ(neural_error_of([&] { encoder.encode_graph(c.node_count, c.edges, c.rows); }), c.message);
    }
}

TEST(GraphSageEncoder, NodeCountFormGivesWhatTheBuiltGraphGives) {
    const std::vector<GraphSageEdge> edges = {{0, 1}, {1, 2}, {2, 0}, {3, 1}, {1, 3}};
    const FloatRowList rows = feature_rows(4, 2);
    // The two encoders share a configuration and seed, so their results can match exactly.
    auto by_count = GraphSageEncoder::create(cpu_config({3}, 2), 2);
    auto by_graph = GraphSageEncoder::create(cpu_config({3}, 2), 2);
    const auto graph = GraphSageGraph::create(4, edges);
    // fit from a node count and edges must give the same embeddings and loss curve as fit from the
    // built graph.
    EXPECT_EQ(by_count.fit(4, edges, rows), by_graph.fit(graph, rows));
    EXPECT_EQ(by_count.loss_curve(), by_graph.loss_curve());
    EXPECT_EQ(by_count.encode_graph(4, edges, rows), by_graph.encode_graph(graph, rows));
}

TEST(GraphSageEncoder, EncodeNeedsTheGraphOfTheLastFit) {
    auto encoder = GraphSageEncoder::create(cpu_config({3}, 2), 2);
    const FloatRowList rows = feature_rows(5, 2);
    EXPECT_EQ(neural_error_of([&] { encoder.encode(rows); }),
              "invalid argument: encode needs the graph of the last fit (0 nodes); use encode_graph");
    EXPECT_TRUE(encoder.encode({}).empty());

    const auto graph = GraphSageGraph::create(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}});
    const FloatRowList fitted = encoder.fit(graph, rows);
    // After fitting on 5 nodes, encode reuses that graph and reproduces what fit returned.
    EXPECT_EQ(encoder.encode(rows), fitted);
    EXPECT_EQ(encoder.encode_graph(graph, rows), fitted);
    // Six rows do not match the 5-node graph of the fit.
    EXPECT_EQ(neural_error_of([&] { encoder.encode(feature_rows(6, 2)); }),
              "invalid argument: encode needs the graph of the last fit (5 nodes); use encode_graph");

    // A loaded encoder has the weights but not the graph.
    const auto loaded = GraphSageEncoder::from_artifact(encoder.to_artifact());
    EXPECT_EQ(neural_error_of([&] { loaded.encode(rows); }),
              "invalid argument: encode needs the graph of the last fit (0 nodes); use encode_graph");
    // Given the graph again, the loaded weights reproduce the fitted embeddings.
    EXPECT_EQ(loaded.encode_graph(graph, rows), fitted);
}

}  // namespace
}  // namespace ferrolinde::neural
