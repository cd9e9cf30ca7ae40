/*
 * Tests the directional graph features by feeding seeded random graphs through a thin wrapper
 * around graph_compute_directional_features_core. Rows are compared across worker-pool sizes,
 * between the CPU and WebGPU backends, and bit for bit against a single-precision reference built
 * in this file. Further cases pin exact values for a pure sender, for a node whose strengths
 * cancel and for an edgeless graph. They also require the call to fail when weighted sums overflow
 * float, and an unavailable backend to raise an InvalidArgument NeuralError. The WebGPU cases skip
 * when no adapter is found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "accelerator/backend.hpp"
#include "base/parallel.hpp"
#include "neural/graph_features/directional_features.hpp"
#include "neural/neural_error.hpp"
#include "neural/neural_test_helpers.hpp"

namespace ferrolinde::neural {
namespace {

using testing::webgpu_available_for_tests;

// Random test graph: one embedding row per node, all of the same width, with weights and
// timestamps kept parallel to edges, one entry per edge.
struct Graph {
    std::size_t nodes;
    std::vector<DirectedEdge> edges;
    std::vector<std::vector<float>> embeddings;
    std::vector<float> weights;
    std::vector<float> timestamps;
};

// The same seed always rebuilds the same graph. Endpoints are drawn uniformly from [0, nodes-1],
// so self-loops and repeated edges can occur. Embeddings are standard normal, and weights lie in
// [0.1, 2.0).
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
        // Timestamps reuse the weight distribution scaled by 100, so they fall in [10, 200).
        graph.timestamps.push_back(weight(generator) * 100.0f);
    }
    return graph;
}

// Prefixes feature names with "graph" and passes the backend choice through unchanged; a nullopt
// backend is left to the callee.
DirectionalFeatures features(const Graph& graph, std::optional<std::string_view> backend) {
    return graph_compute_directional_features_core(graph.nodes, graph.edges, graph.embeddings, graph.weights,
                                                   graph.timestamps, "graph", {}, backend);
}

// Rows and names must match bit for bit whether the CPU kernel runs in a pool of 1 or 8 workers.
TEST(DirectionalFeatures, SameRowsForAnyThreadCount) {
    const Graph graph = random_graph(5000, 40000, 8, 3);
    const auto run = [&](std::size_t threads) {
        base::WorkerPool pool(threads);
        std::optional<DirectionalFeatures> result;
        // The result is filled inside the pool job and moved out afterwards, which relies on
        // pool.run having executed the lambda before it returns.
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
            // Relative tolerance with an absolute floor: an expected value of 250 allows 0.025,
            // while 0.3 allows 1e-4.
            EXPECT_NEAR(gpu.rows[node][column], expected, 1e-4f * std::max(1.0f, std::abs(expected)))
                << node << " " << cpu.names[column];
        }
    }
}

TEST(DirectionalFeatures, SmallGraphsStayOnTheCpuWhateverTheSelection) {
    // Below 16384 edges x width the CPU kernel runs, so "webgpu" (when listed) gives the CPU's bits.
    if (!webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    // 100 edges x width 4 gives 400, far below the threshold, so exact equality with the CPU run
    // is required.
    const Graph graph = random_graph(50, 100, 4, 7);
    EXPECT_EQ(features(graph, "webgpu").rows, features(graph, "cpu").rows);
}

// The 23 columns written out from their definitions in single precision: strengths in edge order,
// neighbour means as weight 1/d times each neighbour's row summed in edge order, cosines summed
// in index order.
std::vector<std::vector<float>> reference_rows(const Graph& graph) {
    // Width comes from row 0, so the reference needs at least one node.
    const std::size_t width = graph.embeddings[0].size();
    std::vector<float> out_weight(graph.nodes, 0.0f), in_weight(graph.nodes, 0.0f);
    std::vector<float> out_time(graph.nodes, 0.0f), in_time(graph.nodes, 0.0f);
    std::vector<std::vector<std::size_t>> out_neighbours(graph.nodes), in_neighbours(graph.nodes);
    for (std::size_t edge = 0; edge < graph.edges.size(); ++edge) {
        const auto [source, target] = graph.edges[edge];
        // Empty vectors stand for weight 1 and time 0, which is how the nullopt call below is
        // matched.
        const float weight = graph.weights.empty() ? 1.0f : graph.weights[edge];
        const float time = graph.timestamps.empty() ? 0.0f : graph.timestamps[edge];
        out_weight[source] += weight;
        in_weight[target] += weight;
        // Times are weighted so that out_time / out_weight is a weighted mean timestamp.
        out_time[source] += weight * time;
        in_time[target] += weight * time;
        out_neighbours[source].push_back(target);
        in_neighbours[target].push_back(source);
    }
    const auto mean = [&](const std::vector<std::size_t>& neighbours) {
        std::vector<float> sum(width, 0.0f);
        // For a node with no neighbours the share is infinite but never used: the loop is skipped
        // and the mean stays all zeros, which the cosine then maps to 0.
        const float share = 1.0f / static_cast<float>(neighbours.size());
        for (const std::size_t neighbour : neighbours) {
            for (std::size_t k = 0; k < width; ++k) sum[k] = share * graph.embeddings[neighbour][k] + sum[k];
        }
        return sum;
    };
    const auto cosine = [&](const std::vector<float>& a, const std::vector<float>& b) {
        // -0.0f is the exact identity of float addition, so the first term passes through
        // unchanged, sign included.
        float dot = -0.0f, aa = -0.0f, bb = -0.0f;
        for (std::size_t k = 0; k < width; ++k) {
            dot += a[k] * b[k];
            aa += a[k] * a[k];
            bb += b[k] * b[k];
        }
        // A zero norm on either side yields 0 instead of dividing by zero, e.g. for a node that
        // has no out-neighbours.
        return aa == 0.0f || bb == 0.0f ? 0.0f : dot / (std::sqrt(aa) * std::sqrt(bb));
    };
    std::vector<std::vector<float>> rows;
    for (std::size_t node = 0; node < graph.nodes; ++node) {
        const float f = cosine(graph.embeddings[node], mean(out_neighbours[node]));
        const float r = cosine(graph.embeddings[node], mean(in_neighbours[node]));
        const float w = out_weight[node];
        const float u = in_weight[node];
        const float n = w + u;
        // The share is 0 whenever total strength is 0, including when nonzero in and out strengths
        // cancel.
        const auto share = [&](float part) { return n == 0.0f ? 0.0f : part / n; };
        // Drift is the difference between weighted mean out-time and weighted mean in-time, and it
        // is defined only when both strengths are nonzero.
        const float d = w != 0.0f && u != 0.0f ? out_time[node] / w - in_time[node] / u : 0.0f;
        // With w = 3 and u = 1, n is 4: column 5 is 0.5, column 7 is 0.75, column 8 is 0.25 and
        // column 11 is 0.5.
        rows.push_back({f, r, f - r, w, u, share(w - u), d, share(w), share(u), w, u, share(std::abs(w - u)), w, u, f, r,
                        w, u, w, u, d, share(w), share(w - u)});
    }
    return rows;
}

TEST(DirectionalFeatures, EqualTheSinglePrecisionDefinitions) {
    Graph graph = random_graph(60, 400, 5, 11);
    graph.edges.emplace_back(3, 3);  // a self-loop is its node's own out- and in-neighbour
    graph.edges.emplace_back(4, 5);
    graph.edges.emplace_back(4, 5);  // a repeated edge counts twice
    // Weights and timestamps are extended by three so they stay parallel to the three appended
    // edges; a negative weight is allowed.
    graph.weights.insert(graph.weights.end(), {1.5f, -2.0f, 2.0f});
    graph.timestamps.insert(graph.timestamps.end(), {3.0f, 4.0f, 5.0f});
    // Exact equality holds only because the reference sums in the same orders as the kernel.
    EXPECT_EQ(features(graph, "cpu").rows, reference_rows(graph));
    // Clearing both vectors makes the reference use weight 1 and time 0, matching the nullopt
    // arguments below.
    graph.weights.clear();
    graph.timestamps.clear();
    const auto unweighted =
        graph_compute_directional_features_core(graph.nodes, graph.edges, graph.embeddings, std::nullopt, std::nullopt,
                                                "graph", {}, "cpu");
    EXPECT_EQ(unweighted.rows, reference_rows(graph));
}

TEST(DirectionalFeatures, EdgeCases) {
    // Node 0 only sends, node 1 only receives; node 2 sends +1 and receives -1 (strengths cancel).
    const std::vector<DirectedEdge> edges = {{0, 1}, {2, 3}, {3, 2}};
    const std::vector<std::vector<float>> embeddings = {{1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 1.0f}, {2.0f, 0.0f}};
    // Node 0 has w = 2, u = 0, so n = 2: (w-u)/n = 1, w/n = 1, u/n = 0, and drift is 0 because u
    // is 0. Node 2 has w = 1, u = -1, so n = 0 and every share column is 0.
    const auto result = graph_compute_directional_features_core(4, edges, embeddings, std::vector<float>{2.0f, 1.0f, -1.0f},
                                                                std::nullopt, "graph", {}, "cpu");
    const auto& sender = result.rows[0];
    EXPECT_EQ(sender[5], 1.0f);   // flow_imbalance_ratio
    EXPECT_EQ(sender[7], 1.0f);   // source_target_affinity
    EXPECT_EQ(sender[8], 0.0f);   // target_source_affinity
    EXPECT_EQ(sender[11], 1.0f);  // flow_asymmetry
    EXPECT_EQ(sender[6], 0.0f);   // drift without timestamps
    const auto& balanced = result.rows[2];
    for (const std::size_t ratio : {5u, 7u, 8u, 11u, 21u, 22u}) EXPECT_EQ(balanced[ratio], 0.0f) << ratio;
    // No edges: every strength, ratio and drift is 0, and so are both similarities.
    const auto empty = graph_compute_directional_features_core(4, {}, embeddings, std::nullopt, std::nullopt, "g", {}, "cpu");
    for (const auto& row : empty.rows) EXPECT_EQ(row, std::vector<float>(23, 0.0f));
    // The name prefix argument ("g" here) leads every column name.
    EXPECT_EQ(empty.names[0], "g_source_target_embedding");
}

// Finite weights and timestamps whose weighted sums overflow single precision: the rows would hold
// infinities, so the call fails instead.
TEST(DirectionalFeatures, SumsThatOverflowAreRefused) {
    const std::vector<DirectedEdge> edges = {{0, 1}, {1, 2}, {2, 3}};
    const std::vector<std::vector<float>> embeddings(4, std::vector<float>{0.1f, 0.2f});
    const std::vector<float> weights{1.0f, 1e30f, 1.0f};
    // Edge 1 weights its time as 1e30 x -1e30 = -1e60, beyond float range; without timestamps, the
    // strengths alone (at most about 1e30) stay finite.
    const std::vector<float> timestamps{1e30f, -1e30f, 1.0f};
    EXPECT_EQ(testing::neural_error_of([&] {
                  graph_compute_directional_features_core(4, edges, embeddings, weights, timestamps, "graph", {}, "cpu");
              }),
              "invalid argument: directional features produced non-finite values");
    // Dropping the timestamps must make the same call succeed, reported by the helper as "no
    // error".
    EXPECT_EQ(testing::neural_error_of([&] {
                  graph_compute_directional_features_core(4, edges, embeddings, weights, std::nullopt, "graph", {}, "cpu");
              }),
              "no error");
}

TEST(DirectionalFeatures, RefusesAbsentBackendsAsInvalidArguments) {
    const Graph graph = random_graph(4, 3, 2, 1);
    try {
        features(graph, "metal");
        ADD_FAILURE();
    } catch (const NeuralError& error) {
        EXPECT_EQ(error.kind(), NeuralError::Kind::InvalidArgument);
        // rfind at position 0 is a prefix test: the message must start with this text, and
        // anything after it is free.
        EXPECT_EQ(std::string(error.what()).rfind("invalid argument: requested compute backend metal is not available", 0),
                  0u);
    }
}

}  // namespace
}  // namespace ferrolinde::neural
