/*
 * Shared builders for the lsttn tests: a small directed graph in CSR form, smooth per-node
 * targets, a GraphTemporalFrame built from both, a configuration that trains quickly, and the JSON
 * identity and request used by shard rounds. frame() calls frame_parts(), which calls
 * ring_adjacency() and wave_targets(), so every frame of a given size and horizon is the same.
 * shard_request() embeds shard_identity() with its default epoch, cutoff and unit.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/shard_round.hpp"
#include "geo_st/geo_st_test_helpers.hpp"

namespace lsttn_test {

namespace geo_st = ferrolinde::geo_st;
namespace lsttn = ferrolinde::geo_st::lsttn;
using lsttn::GraphTransformerProfile;

// The four profiles in a fixed order, for tests that loop over each of them.
inline constexpr GraphTransformerProfile kTapeProfiles[] = {
    GraphTransformerProfile::HeterogeneousMoE, GraphTransformerProfile::EfficientHighOrder,
    GraphTransformerProfile::GatedGraphTemporal, GraphTransformerProfile::SpatialShiftGraphonMoE};

// A directed ring i -> i + 1 plus the chord 0 -> 2 (when there are three nodes or more), weights
// that differ per edge, so rows, columns and degrees are not all alike.
inline geo_st::CsrAdjacency ring_adjacency(std::size_t nodes) {
    geo_st::CsrAdjacency adjacency;
    adjacency.indptr.push_back(0);
    for (std::size_t node = 0; node < nodes; ++node) {
        // A single node gets no ring edge, since its successor would be itself.
        if (nodes > 1) {
            adjacency.indices.push_back((node + 1) % nodes);
            adjacency.data.push_back(0.5 + 0.25 * static_cast<double>(node));
        }
        if (node == 0 && nodes > 2) {
            adjacency.indices.push_back(2);
            adjacency.data.push_back(1.5);
        }
        // indptr records the running edge count after each row. For 3 nodes, row 0 holds 1 (0.5)
        // and 2 (1.5), row 1 holds 2 (0.75) and row 2 holds 0 (1.0), giving indptr 0, 2, 3, 4.
        adjacency.indptr.push_back(adjacency.indices.size());
    }
    return adjacency;
}

// Smooth, node-dependent targets.
inline geo_st::Rows wave_targets(std::size_t steps, std::size_t nodes) {
    geo_st::Rows rows(steps, std::vector<double>(nodes));
    for (std::size_t step = 0; step < steps; ++step) {
        for (std::size_t node = 0; node < nodes; ++node) {
            // Each node has its own phase (shifted by 1 per node) and its own level (raised by 0.5
            // per node), so the columns differ.
            rows[step][node] = 10.0 + 3.0 * std::sin(0.7 * static_cast<double>(step) + static_cast<double>(node)) +
                               0.5 * static_cast<double>(node);
        }
    }
    return rows;
}

inline geo_st::GraphTemporalFrameParts frame_parts(std::size_t steps, std::size_t nodes, std::uint64_t horizon,
                                                   std::string frequency = "hourly") {
    geo_st::GraphTemporalFrameParts parts;
    for (std::size_t node = 0; node < nodes; ++node) parts.node_ids.push_back("n" + std::to_string(node));
    // Timestamps are the step indices 0, 1, 2 and so on. The frequency label defaults to "hourly".
    for (std::size_t step = 0; step < steps; ++step) parts.timestamps.push_back(static_cast<std::int64_t>(step));
    parts.target = wave_targets(steps, nodes);
    parts.adjacency = ring_adjacency(nodes);
    parts.horizon = horizon;
    parts.frequency = std::move(frequency);
    return parts;
}

inline geo_st::GraphTemporalFrame frame(std::size_t steps, std::size_t nodes, std::uint64_t horizon) {
    return geo_st::GraphTemporalFrame::create(frame_parts(steps, nodes, horizon));
}

// A small configuration that trains in milliseconds.
inline lsttn::PaperGraphTransformerConfig small_config(GraphTransformerProfile profile) {
    // Fields not set below keep the struct's defaults. Two epochs and sizes of 2 to 4 keep
    // training short.
    lsttn::PaperGraphTransformerConfig config;
    config.profile = profile;
    config.lookback = 3;
    config.hidden_size = 4;
    config.attention_heads = 2;
    config.graph_order = 2;
    config.experts = 2;
    config.periodicity = 4;
    config.recent_window = 2;
    config.epochs = 2;
    config.learning_rate = 0.01;
    config.weight_decay = 0.0001;
    config.backend = geo_st::ComputeBackendSelection{"cpu", "cpu", {"cpu"}};
    return config;
}

inline std::string profile_label(GraphTransformerProfile profile) {
    return std::string(lsttn::profile_name(profile));
}

// A shard identity whose node registry names the shard.
inline std::string shard_identity(const std::string& shard, std::uint64_t epoch = 1,
                                  const std::string& cutoff = "2024-01-01", const std::string& unit = "kW") {
    // The doubled braces are fmt escapes for literal braces. The backbone id, equipment category
    // and shard policy are fixed, and the shard name goes into the node registry fingerprint. So
    // identities built with the same epoch, cutoff and unit differ only in that field.
    return fmt::format(R"({{"backbone_id":"backbone-1","equipment_category":"pump","target_unit":"{}",)"
                       R"("node_registry_fingerprint":"{}","graph_cutoff":"{}","shard_policy_fingerprint":"policy-1",)"
                       R"("epoch":{}}})",
                       unit, shard, cutoff, epoch);
}

// A round request without a base file at `shared_state_path` unless one was written there.
inline lsttn::ShardRoundRequest shard_request(const std::string& shared_state_path, const std::string& checkpoint_path,
                                              const std::string& shard, double weight = 1.0) {
    // Fields not set here keep their defaults, and the identity uses shard_identity's default
    // epoch, cutoff and unit.
    lsttn::ShardRoundRequest request;
    request.shared_state_path = shared_state_path;
    request.checkpoint_path = checkpoint_path;
    request.identity_json = shard_identity(shard);
    request.objective_weight = weight;
    return request;
}

}  // namespace lsttn_test
