/*
 * Shared node2vec test helpers: a backend selection for scalar graph training, a two-community
 * edge list and a small, quick training config.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/neural_error.hpp"
#include "neural/neural_test_helpers.hpp"
#include "neural/node2vec/node2vec_config.hpp"
#include "neural/node2vec/node2vec_walks.hpp"

namespace ferrolinde::neural::node2vec_testing {

// Resolves the named backend for the scalar graph training operation.
inline accelerator::BackendSelection training_selection(const char* name) {
    return accelerator::select_backend_for_operation(name, accelerator::AcceleratorOperation::ScalarGraphTraining);
}

// Two dense groups of `size` nodes joined by a few edges, both directions of every edge.
inline std::vector<Node2VecEdge> two_communities(std::uint64_t size) {
    std::vector<Node2VecEdge> edges;
    for (std::uint64_t group = 0; group < 2; ++group) {
        const std::uint64_t base = group * size;
        for (std::uint64_t a = 0; a < size; ++a) {
            // b steps by 2 from a + 1, so the groups are dense but not complete. For size 4 the
            // pairs are (0,1), (0,3), (1,2) and (2,3).
            for (std::uint64_t b = a + 1; b < size; b += 2) {
                edges.emplace_back(base + a, base + b);
                edges.emplace_back(base + b, base + a);
            }
        }
    }
    // The single bridge joins the first node of each group, node 0 and node `size`.
    edges.emplace_back(0, size);
    edges.emplace_back(size, 0);
    return edges;
}

inline Node2VecConfig small_config() {
    Node2VecConfig config = default_node2vec_config();
    config.dim = 8;
    config.walk_length = 8;
    config.walks_per_node = 4;
    config.window_size = 3;
    config.epochs = 2;
    return config;
}

}  // namespace ferrolinde::neural::node2vec_testing
