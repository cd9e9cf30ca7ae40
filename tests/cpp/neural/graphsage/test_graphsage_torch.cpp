// GraphSAGE training against torch in f32 (tests/fixtures/torch/graphsage_training.json): the
// seeded initial layers exactly, then two epochs of three full-batch Adam steps on the link
// objective (positive edges, a repeated edge and a self edge, splitmix-drawn negatives of their
// own at every step) whose weights, loss curve (the loss each epoch starts from) and final
// embeddings must follow torch autograd of the scaled logistic loss with torch.optim.Adam
// (coupled L2 decay on the weights only) through the mean-aggregation layers with self loops, a
// ReLU between the layers and a linear last layer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphsage_test_helpers.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "torch_fixture.hpp"

namespace {

using namespace ferrolinde::neural;
using torch_fixture::Value;

// Widens float values to double so they can be passed to torch_fixture::expect_close, which
// compares against the fixture's double lists.
std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

// Narrows fixture doubles to float, the precision the encoder works in. The initial weights are
// compared exactly after this narrowing, so each fixture value must round to the same float the
// seeded initializer produces.
std::vector<float> narrowed(const std::vector<double>& values) { return {values.begin(), values.end()}; }

// For each fixture case it builds the config, graph and encoder from the JSON. It checks the
// seeded initial layers bit for bit before any training, then fits once and compares the loss
// curve, the trained layers and the embeddings within tolerances.
TEST(GraphSageTorch, EpochsMatchTorchAutogradAndAdam) {
    const Value fixture = torch_fixture::load("graphsage_training.json");
    for (const Value& entry : torch_fixture::at(fixture, "cases").as_array()) {
        const std::string name = torch_fixture::at(entry, "name").as_string();
        std::vector<std::uint64_t> hidden;
        for (const Value& width : torch_fixture::at(entry, "hidden_dims").as_array()) {
            hidden.push_back(width.as_unsigned());
        }
        // cpu_config takes the case's hidden widths and epoch count. The seed, negative count,
        // learning rate and L2 decay from the case then overwrite its values, and self loops are
        // switched on so aggregation matches the torch layers.
        GraphSageConfig config = ferrolinde::neural::testing::cpu_config(hidden, torch_fixture::count(entry, "epochs"));
        config.seed = torch_fixture::count(entry, "seed");
        config.negative_samples = torch_fixture::count(entry, "negative_samples");
        config.add_self_loop = true;
        config.learning_rate = static_cast<float>(torch_fixture::number(torch_fixture::at(entry, "learning_rate")));
        config.l2_regularization =
            static_cast<float>(torch_fixture::number(torch_fixture::at(entry, "l2_regularization")));
        FloatRowList features;
        for (const auto& row : torch_fixture::rows(torch_fixture::at(entry, "features"))) {
            features.push_back(narrowed(row));
        }
        std::vector<GraphSageEdge> edges;
        for (const auto& edge : torch_fixture::rows(torch_fixture::at(entry, "edges"))) {
            // Fixture rows hold doubles, so each edge's two endpoints are cast to node ids.
            edges.emplace_back(static_cast<std::uint64_t>(edge.at(0)), static_cast<std::uint64_t>(edge.at(1)));
        }
        const GraphSageGraph graph = GraphSageGraph::create(torch_fixture::count(entry, "node_count"), edges);
        // The input width comes from the first feature row, so every case needs at least one row;
        // features.at(0) throws on an empty list.
        GraphSageEncoder encoder = GraphSageEncoder::create(config, features.at(0).size());

        const auto& initial = torch_fixture::at(entry, "initial_layers").as_array();
        // A count mismatch ends the whole test, not just this case, because ASSERT returns from
        // the test function. The loop below indexes encoder.layers() by the fixture's count, so
        // the sizes must agree first.
        ASSERT_EQ(encoder.layers().size(), initial.size()) << name;
        for (std::size_t layer = 0; layer < initial.size(); ++layer) {
            EXPECT_EQ(encoder.layers()[layer].self_weight,
                      narrowed(torch_fixture::numbers(torch_fixture::at(initial[layer], "self_weight"))))
                << name << " initial layer " << layer;
            EXPECT_EQ(encoder.layers()[layer].neigh_weight,
                      narrowed(torch_fixture::numbers(torch_fixture::at(initial[layer], "neigh_weight"))))
                << name << " initial layer " << layer;
        }

        const FloatRowList embeddings = encoder.fit(graph, features);

        // kF32 is an absolute tolerance for weights and embeddings that come out of several float
        // Adam steps. The loss curve is held to a tighter 1e-6.
        constexpr double kF32 = 2e-5;
        torch_fixture::expect_close(widened(encoder.loss_curve()),
                                    torch_fixture::numbers(torch_fixture::at(entry, "loss_curve")), 1e-6,
                                    name + " loss curve");
        const auto& trained = torch_fixture::at(entry, "layers").as_array();
        for (std::size_t layer = 0; layer < trained.size(); ++layer) {
            const std::string what = name + " layer " + std::to_string(layer);
            const GraphSageLayer& actual = encoder.layers()[layer];
            torch_fixture::expect_close(widened(actual.self_weight),
                                        torch_fixture::numbers(torch_fixture::at(trained[layer], "self_weight")),
                                        kF32, what + " self weights");
            torch_fixture::expect_close(widened(actual.neigh_weight),
                                        torch_fixture::numbers(torch_fixture::at(trained[layer], "neigh_weight")),
                                        kF32, what + " neighbour weights");
            torch_fixture::expect_close(widened(actual.bias),
                                        torch_fixture::numbers(torch_fixture::at(trained[layer], "bias")), kF32,
                                        what + " biases");
        }
        const auto expected = torch_fixture::rows(torch_fixture::at(entry, "embeddings"));
        // The row count is checked first because the loop indexes embeddings by the fixture's node
        // count.
        ASSERT_EQ(embeddings.size(), expected.size()) << name;
        for (std::size_t node = 0; node < expected.size(); ++node) {
            torch_fixture::expect_close(widened(embeddings[node]), expected[node], kF32, name + " embeddings");
        }
    }
}

}  // namespace
