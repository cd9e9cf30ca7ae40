/*
 * Compares encoders that differ only in backend, WebGPU or CPU, on ring graphs. When the work is
 * large enough to go to the GPU, forward passes, fits, loss curves and neighbour weights must
 * agree within float tolerances. When it is small, fit results and layers must be bit-identical
 * because everything stays on the CPU. Both tests skip when no WebGPU adapter is present.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "graphsage_test_helpers.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"

namespace ferrolinde::neural {
namespace {

using testing::cpu_config;
using testing::expect_rows_close;
using testing::feature_rows;
using testing::ring_edges;
using testing::webgpu_available_for_tests;
using testing::with_webgpu_backend;

// Starts from the CPU config and only switches the backend, so seed, widths and epochs match the
// CPU encoder.
GraphSageConfig webgpu_config(std::vector<std::uint64_t> hidden_dims, std::uint64_t epochs) {
    return with_webgpu_backend(cpu_config(std::move(hidden_dims), epochs));
}

TEST(GraphSageWebGpu, LargeLayersAgreeWithTheCpu) {
    if (!webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    // 1100 rows × 16 inputs pass the 16384 threshold of the mean and of its backward pass.
    const auto graph = GraphSageGraph::create(1100, ring_edges(1100));
    const FloatRowList rows = feature_rows(1100, 16);
    auto cpu = GraphSageEncoder::create(cpu_config({16, 8}, 2), 16);
    auto gpu = GraphSageEncoder::create(webgpu_config({16, 8}, 2), 16);
    // Before training the forward passes must match within 1e-5. After two epochs the tolerance
    // widens to 1e-4 because rounding differences add up.
    expect_rows_close(gpu.encode_graph(graph, rows), cpu.encode_graph(graph, rows), 1e-5F);
    const FloatRowList cpu_fit = cpu.fit(graph, rows);
    const FloatRowList gpu_fit = gpu.fit(graph, rows);
    expect_rows_close(gpu_fit, cpu_fit, 1e-4F);
    ASSERT_EQ(gpu.loss_curve().size(), 2u);
    for (std::size_t epoch = 0; epoch < 2; ++epoch) {
        // The tolerance is relative: 1e-4 times the CPU loss for that epoch.
        EXPECT_NEAR(gpu.loss_curve()[epoch], cpu.loss_curve()[epoch], 1e-4F * cpu.loss_curve()[epoch]);
    }
    for (std::size_t layer = 0; layer < 2; ++layer) {
        const auto& expected = cpu.layers()[layer].neigh_weight;
        const auto& actual = gpu.layers()[layer].neigh_weight;
        for (std::size_t entry = 0; entry < expected.size(); ++entry) {
            EXPECT_NEAR(actual[entry], expected[entry], 1e-5F) << "layer " << layer << " entry " << entry;
        }
    }
}

// 40 × 4 = 160 values is far below the threshold, so results must be exactly equal.
TEST(GraphSageWebGpu, SmallWorkStaysOnTheCpu) {
    if (!webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    const auto graph = GraphSageGraph::create(40, ring_edges(40));
    const FloatRowList rows = feature_rows(40, 4);
    auto cpu = GraphSageEncoder::create(cpu_config({8}, 2), 4);
    auto gpu = GraphSageEncoder::create(webgpu_config({8}, 2), 4);
    EXPECT_EQ(gpu.fit(graph, rows), cpu.fit(graph, rows));
    EXPECT_EQ(gpu.layers(), cpu.layers());
}

}  // namespace
}  // namespace ferrolinde::neural
