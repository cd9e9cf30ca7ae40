#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "neural/neural_error.hpp"
#include "neural/neural_test_helpers.hpp"

namespace ferrolinde::neural::testing {

// A configuration on the CPU backend (golden values must not depend on the machine's GPU).
inline GraphSageConfig cpu_config(std::vector<std::uint64_t> hidden_dims = {4}, std::uint64_t epochs = 3) {
    GraphSageConfig config = GraphSageConfig::defaults();
    config.hidden_dims = std::move(hidden_dims);
    config.epochs = epochs;
    config.backend = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Dense);
    return config;
}

// The configuration with WebGPU selected for the dense step and both CSR diffusions.
template <class Config>
Config with_webgpu_backend(Config config) {
    const accelerator::AcceleratorOperation operations[] = {accelerator::AcceleratorOperation::Dense,
                                                            accelerator::AcceleratorOperation::CsrDiffusion,
                                                            accelerator::AcceleratorOperation::CsrDiffusionBackward};
    config.backend = accelerator::select_backend_for_operations("webgpu", operations);
    return config;
}

// Every value of `actual` within `tolerance` × max(1, |expected|) of `expected`, same shapes.
inline void expect_rows_close(const FloatRowList& actual, const FloatRowList& expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t row = 0; row < actual.size(); ++row) {
        ASSERT_EQ(actual[row].size(), expected[row].size());
        for (std::size_t value = 0; value < actual[row].size(); ++value) {
            EXPECT_NEAR(actual[row][value], expected[row][value],
                        tolerance * std::max(1.0F, std::abs(expected[row][value])))
                << "row " << row << " value " << value;
        }
    }
}

// Rows whose values follow a fixed formula, so tests need no random generator.
inline FloatRowList feature_rows(std::size_t rows, std::size_t width) {
    FloatRowList out(rows, std::vector<float>(width));
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t column = 0; column < width; ++column) {
            out[row][column] = static_cast<float>(((row * 7 + column * 3) % 11)) / 11.0F - 0.3F;
        }
    }
    return out;
}

// A ring with chords over `nodes` nodes, both directions of each edge.
inline std::vector<GraphSageEdge> ring_edges(std::uint64_t nodes) {
    std::vector<GraphSageEdge> edges;
    for (std::uint64_t node = 0; node < nodes; ++node) {
        edges.emplace_back(node, (node + 1) % nodes);
        edges.emplace_back((node + 1) % nodes, node);
        if (node % 3 == 0) edges.emplace_back(node, (node + nodes / 2) % nodes);
    }
    return edges;
}

}  // namespace ferrolinde::neural::testing
