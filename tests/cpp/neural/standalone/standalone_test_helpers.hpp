#pragma once

#include <cstdint>
#include <vector>

#include "neural/node2vec/node2vec_config.hpp"
#include "neural/standalone/feature_rows.hpp"
#include "neural/standalone/standalone_booster.hpp"
#include "neural/graphsage/graphsage_test_helpers.hpp"
#include "neural/graphsage/hetero_test_helpers.hpp"

namespace ferrolinde::neural::testing {

// Few small trees on the CPU: enough to tell models apart, quick to train.
inline StandaloneBoosterConfig small_booster() {
    StandaloneBoosterConfig config;
    config.n_estimators = 6;
    config.learning_rate = 0.3;
    config.max_depth = 3;
    config.min_samples_leaf = 1;
    return config;
}

// A short node2vec training (golden values must not depend on the machine's GPU: the booster's
// "cpu" names the encoder's backend too).
inline Node2VecConfig small_node2vec_config() {
    Node2VecConfig config = default_node2vec_config();
    config.dim = 4;
    config.walk_length = 6;
    config.walks_per_node = 3;
    config.epochs = 1;
    return config;
}

// One row per node 0 .. count-1 with targets that follow the node id.
inline GraphRegressionRows node_rows(std::uint64_t count) {
    GraphRegressionRows rows;
    for (std::uint64_t node = 0; node < count; ++node) rows.row_nodes.push_back(node);
    return rows;
}

inline std::vector<double> node_targets(std::uint64_t count) {
    std::vector<double> target;
    for (std::uint64_t node = 0; node < count; ++node) target.push_back(static_cast<double>(node % 4) * 0.5 - 0.3);
    return target;
}

// Pair rows (node, node + 1 mod count) for every node.
inline GraphRegressionRows pair_rows(std::uint64_t count) {
    GraphRegressionRows rows = node_rows(count);
    rows.row_targets.emplace();
    for (std::uint64_t node = 0; node < count; ++node) rows.row_targets->push_back((node + 1) % count);
    return rows;
}

}  // namespace ferrolinde::neural::testing
