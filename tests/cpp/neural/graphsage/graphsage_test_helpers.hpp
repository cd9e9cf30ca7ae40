#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural::testing {

// A configuration on the CPU backend (golden values must not depend on the machine's GPU).
inline GraphSageConfig cpu_config(std::vector<std::uint64_t> hidden_dims = {4}, std::uint64_t epochs = 3) {
    GraphSageConfig config = GraphSageConfig::defaults();
    config.hidden_dims = std::move(hidden_dims);
    config.epochs = epochs;
    config.backend = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Dense);
    return config;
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

// The display text of the NeuralError the call throws, or "no error".
inline std::string neural_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const NeuralError& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace ferrolinde::neural::testing
