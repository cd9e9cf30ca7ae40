/*
 * Checks that a heterogeneous GraphSAGE encoder set to the WebGPU backend gives the same results
 * as the CPU configuration. When a graph passes the work threshold, encodings, fitted outputs,
 * loss curves and per-layer weights must match within small tolerances. When the work is small,
 * fit output and layers must be exactly equal, showing nothing left the CPU. Each test skips when
 * no WebGPU adapter is reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "graphsage_test_helpers.hpp"
#include "hetero_test_helpers.hpp"
#include "neural/graphsage/hetero_graphsage_encoder.hpp"

namespace ferrolinde::neural {
namespace {

using testing::expect_rows_close;
using testing::feature_rows;
using testing::hetero_cpu_config;
using testing::typed_ring_edges;
using testing::webgpu_available_for_tests;
using testing::with_webgpu_backend;

// Starts from the CPU test config with the same hidden dims and epochs and changes only the
// backend, so any difference between the two encoders comes from the backend.
HeteroGraphSageConfig webgpu_config(std::vector<std::uint64_t> hidden_dims, std::uint64_t epochs) {
    return with_webgpu_backend(hetero_cpu_config(std::move(hidden_dims), epochs));
}

// Compares flat weight vectors element by element. The size ASSERT stops the test before indexing
// past the shorter vector, and the entry index is streamed so a failing element can be found.
void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t entry = 0; entry < actual.size(); ++entry) {
        EXPECT_NEAR(actual[entry], expected[entry], tolerance) << "entry " << entry;
    }
}

TEST(HeteroGraphSageWebGpu, LargeLayersAgreeWithTheCpu) {
    if (!webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    // 600 rows × 2 relations × 16 inputs = 19200 pass the 16384 threshold of the aggregation and
    // of its backward pass in the first layer; the second layer (8 inputs) stays below it.
    const auto graph = HeteroGraphSageGraph::create(600, 2, typed_ring_edges(600));
    const FloatRowList rows = feature_rows(600, 16);
    // Hidden dims {16, 8} give exactly two layers, which the loop below relies on; input width 16
    // matches the feature rows and the relation count 2 matches the graph.
    auto cpu = HeteroGraphSageEncoder::create(hetero_cpu_config({16, 8}, 2), 16, 2);
    auto gpu = HeteroGraphSageEncoder::create(webgpu_config({16, 8}, 2), 16, 2);
    expect_rows_close(gpu.encode_graph(graph, rows), cpu.encode_graph(graph, rows), 1e-5F);
    // Fitting gets the looser 1e-4 tolerance, against 1e-5 for a plain encode.
    expect_rows_close(gpu.fit(graph, rows), cpu.fit(graph, rows), 1e-4F);
    ASSERT_EQ(gpu.loss_curve().size(), 2u);
    for (std::size_t epoch = 0; epoch < 2; ++epoch) {
        // The tolerance is relative to the CPU loss: a CPU loss of 2.0 allows a gap of 2e-4.
        EXPECT_NEAR(gpu.loss_curve()[epoch], cpu.loss_curve()[epoch], 1e-4F * cpu.loss_curve()[epoch]);
    }
    for (std::size_t layer = 0; layer < 2; ++layer) {
        for (std::size_t relation = 0; relation < 2; ++relation) {
            expect_close(gpu.layers()[layer].relation_weights[relation], cpu.layers()[layer].relation_weights[relation],
                         1e-5F);
        }
        expect_close(gpu.layers()[layer].self_weight, cpu.layers()[layer].self_weight, 1e-5F);
    }
}

// 40 rows × 2 relations × 4 inputs = 320, far below the 16384 threshold, so EXPECT_EQ demands
// bit-identical results rather than closeness.
TEST(HeteroGraphSageWebGpu, SmallWorkStaysOnTheCpu) {
    if (!webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    const auto graph = HeteroGraphSageGraph::create(40, 2, typed_ring_edges(40));
    const FloatRowList rows = feature_rows(40, 4);
    auto cpu = HeteroGraphSageEncoder::create(hetero_cpu_config({8}, 2), 4, 2);
    auto gpu = HeteroGraphSageEncoder::create(webgpu_config({8}, 2), 4, 2);
    EXPECT_EQ(gpu.fit(graph, rows), cpu.fit(graph, rows));
    EXPECT_EQ(gpu.layers(), cpu.layers());
}

}  // namespace
}  // namespace ferrolinde::neural
