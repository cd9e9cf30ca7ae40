#pragma once

// The random-walk half of a node2vec fit: the walk graph built from the edge list, the biased
// second-order walks, and the (centre, context) pairs they yield.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "neural/embedding_kernels.hpp"

namespace ferrolinde::neural {

// A directed edge (source node, target node).
using Node2VecEdge = std::pair<std::uint64_t, std::uint64_t>;

// The graph the walks run on: per node its out-edges (target, weight) in edge order, parallel
// edges kept apart, and the nodes joined to it by an edge in either direction.
struct WalkGraph {
    std::vector<std::vector<AdjacencyEntry>> out_edges;
    NeighbourSets neighbours;

    std::uint64_t node_count() const noexcept { return out_edges.size(); }
};

// Checks the weights (one per edge, finite, not negative; -0 accepted), then every endpoint in
// edge order. Fails with a NeuralError (InvalidArgument): "edge_weights length must match edge
// count", "edge_weights must be finite and non-negative", "edge endpoint must be in [0,
// node_count)".
void check_walk_edges(std::uint64_t node_count, std::span<const Node2VecEdge> edges,
                      const std::optional<std::vector<float>>& edge_weights);

// The walk graph of checked edges: every edge of non-zero weight (absent weights: 1 each).
WalkGraph build_walk_graph(std::uint64_t node_count, std::span<const Node2VecEdge> edges,
                           const std::optional<std::vector<float>>& edge_weights);

struct WalkSettings {
    std::uint64_t walks_per_node = 0;
    std::uint64_t walk_length = 0;
    float p = 1.0f;
    float q = 1.0f;
    std::uint64_t seed = 0;
};

// node_count x walks_per_node walks; walk a starts at node a mod node_count and holds at most
// walk_length nodes (fewer when it reaches a node without out-edges). Node indices fit 32 bits.
class Walks {
public:
    Walks(std::uint64_t count, std::uint64_t stride);

    std::uint64_t count() const noexcept { return lengths_.size(); }
    // The longest a walk may be (walk_length).
    std::uint64_t stride() const noexcept { return stride_; }
    std::span<const std::uint32_t> walk(std::uint64_t index) const noexcept {
        return {nodes_.data() + index * stride_, lengths_[index]};
    }
    std::span<std::uint32_t> slot(std::uint64_t index) noexcept { return {nodes_.data() + index * stride_, stride_}; }
    void set_length(std::uint64_t index, std::uint64_t length) noexcept { lengths_[index] = length; }

private:
    std::uint64_t stride_;
    std::vector<std::uint32_t> nodes_;
    std::vector<std::uint64_t> lengths_;
};

// The walks, each on its own SplitMix64 stream, computed in parallel and identical for every
// number of threads. A transition table that holds a non-finite weight fails the alias sampler
// (its NeuralError); the error of the lowest failing walk is the one reported.
Walks generate_walks(const WalkGraph& graph, const WalkSettings& settings);

// The (centre, context) pairs of one walk of `length` nodes with this window: ordered position
// pairs at distance 1 .. window (saturating).
std::uint64_t context_pair_count_of_length(std::uint64_t length, std::uint64_t window) noexcept;

// Over all walks (saturating).
std::uint64_t context_pair_count(const Walks& walks, std::uint64_t window) noexcept;

struct ContextPair {
    std::uint32_t centre = 0;
    std::uint32_t context = 0;

    bool operator==(const ContextPair&) const = default;
};

// For every walk, position j and position k within the window (k != j), in that nesting and in
// increasing order: (walk[j], walk[k]).
std::vector<ContextPair> context_pairs(const Walks& walks, std::uint64_t window);

}  // namespace ferrolinde::neural
