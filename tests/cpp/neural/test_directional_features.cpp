#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "accelerator/backend.hpp"
#include "base/parallel.hpp"
#include "neural/graph_features/directional_features.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {
namespace {

bool webgpu_available_for_tests() {
    setenv("FERROLINDE_WEBGPU_ALLOW_SOFTWARE", "1", 0);
    const auto available = accelerator::available_backends();
    return std::find(available.begin(), available.end(), "webgpu") != available.end();
}

struct Graph {
    std::size_t nodes;
    std::vector<DirectedEdge> edges;
    std::vector<std::vector<float>> embeddings;
    std::vector<float> weights;
    std::vector<float> timestamps;
};

Graph random_graph(std::size_t nodes, std::size_t edges, std::size_t width, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    std::uniform_int_distribution<std::uint64_t> node(0, nodes - 1);
    std::normal_distribution<float> value(0.0f, 1.0f);
    std::uniform_real_distribution<float> weight(0.1f, 2.0f);
    Graph graph{nodes, {}, std::vector<std::vector<float>>(nodes, std::vector<float>(width)), {}, {}};
    for (auto& row : graph.embeddings) {
        for (float& entry : row) entry = value(generator);
    }
    for (std::size_t edge = 0; edge < edges; ++edge) {
        graph.edges.emplace_back(node(generator), node(generator));
        graph.weights.push_back(weight(generator));
        graph.timestamps.push_back(weight(generator) * 100.0f);
    }
    return graph;
}

DirectionalFeatures features(const Graph& graph, std::optional<std::string_view> backend) {
    return graph_compute_directional_features_core(graph.nodes, graph.edges, graph.embeddings, graph.weights,
                                                   graph.timestamps, "graph", {}, backend);
}

TEST(DirectionalFeatures, SameRowsForAnyThreadCount) {
    const Graph graph = random_graph(5000, 40000, 8, 3);
    const auto run = [&](std::size_t threads) {
        base::WorkerPool pool(threads);
        std::optional<DirectionalFeatures> result;
        pool.run([&] { result = features(graph, "cpu"); });
        return std::move(*result);
    };
    const DirectionalFeatures one = run(1);
    const DirectionalFeatures eight = run(8);
    EXPECT_EQ(one.rows, eight.rows);
    EXPECT_EQ(one.names, eight.names);
}

TEST(DirectionalFeatures, WebGpuDiffusionAgreesWithTheCpu) {
    if (!webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    // 3000 edges x 8 channels reaches the 16384 threshold, so the selection is kept.
    const Graph graph = random_graph(500, 3000, 8, 5);
    const DirectionalFeatures cpu = features(graph, "cpu");
    const DirectionalFeatures gpu = features(graph, "webgpu");
    ASSERT_EQ(cpu.rows.size(), gpu.rows.size());
    for (std::size_t node = 0; node < cpu.rows.size(); ++node) {
        for (std::size_t column = 0; column < cpu.rows[node].size(); ++column) {
            const float expected = cpu.rows[node][column];
            EXPECT_NEAR(gpu.rows[node][column], expected, 1e-4f * std::max(1.0f, std::abs(expected)))
                << node << " " << cpu.names[column];
        }
    }
}

TEST(DirectionalFeatures, SmallGraphsStayOnTheCpuWhateverTheSelection) {
    // Below 16384 edges x width the CPU kernel runs, so "webgpu" (when listed) gives the CPU's bits.
    if (!webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    const Graph graph = random_graph(50, 100, 4, 7);
    EXPECT_EQ(features(graph, "webgpu").rows, features(graph, "cpu").rows);
}

TEST(DirectionalFeatures, RefusesAbsentBackendsAsInvalidArguments) {
    const Graph graph = random_graph(4, 3, 2, 1);
    try {
        features(graph, "metal");
        ADD_FAILURE();
    } catch (const NeuralError& error) {
        EXPECT_EQ(error.kind(), NeuralError::Kind::InvalidArgument);
        EXPECT_EQ(std::string(error.what()).rfind("invalid argument: requested compute backend metal is not available", 0),
                  0u);
    }
}

}  // namespace
}  // namespace ferrolinde::neural
