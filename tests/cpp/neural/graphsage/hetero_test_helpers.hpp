#pragma once

#include <cstdint>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graphsage/hetero_graph.hpp"
#include "neural/graphsage/hetero_graphsage_config.hpp"
#include "neural/graphsage/hinsage_config.hpp"

namespace ferrolinde::neural::testing {

// Relation-typed settings on the CPU backend (golden values must not depend on the machine's GPU).
inline HeteroGraphSageConfig hetero_cpu_config(std::vector<std::uint64_t> hidden_dims = {4},
                                               std::uint64_t epochs = 3) {
    HeteroGraphSageConfig config = HeteroGraphSageConfig::defaults();
    config.hidden_dims = std::move(hidden_dims);
    config.epochs = epochs;
    config.backend = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Dense);
    return config;
}

inline HinSageConfig hinsage_cpu_config(std::vector<std::uint64_t> hidden_dims = {4}, std::uint64_t epochs = 3) {
    HinSageConfig config = HinSageConfig::defaults();
    config.hidden_dims = std::move(hidden_dims);
    config.epochs = epochs;
    config.backend = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Dense);
    return config;
}

// A ring with chords over `nodes` nodes in both directions; relation 0 runs forwards, relation 1
// backwards, and the chords take the last relation.
inline std::vector<HeteroTypedEdge> typed_ring_edges(std::uint64_t nodes, std::uint64_t relations = 2) {
    std::vector<HeteroTypedEdge> edges;
    for (std::uint64_t node = 0; node < nodes; ++node) {
        edges.push_back({node, (node + 1) % nodes, 0});
        edges.push_back({(node + 1) % nodes, node, relations > 1 ? 1U : 0U});
        if (node % 3 == 0) edges.push_back({node, (node + nodes / 2) % nodes, relations - 1});
    }
    return edges;
}

}  // namespace ferrolinde::neural::testing
