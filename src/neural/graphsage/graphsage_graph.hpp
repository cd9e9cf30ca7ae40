#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "neural/graphsage/neighbour_lists.hpp"

namespace ferrolinde::neural {

// A directed edge (source, target) between node ids.
using GraphSageEdge = std::pair<std::uint64_t, std::uint64_t>;

// The validated homogeneous graph the GraphSAGE encoder trains and encodes on. Immutable.
class GraphSageGraph {
public:
    // Fails with InvalidArgument "node_count must be positive for a homogeneous graph" before any
    // edge is looked at, then as `build_graphsage_neighbours` does. A node count whose lists could
    // not fit in memory is refused before anything is allocated.
    static GraphSageGraph create(std::uint64_t node_count, std::vector<GraphSageEdge> edges);

    // The checks of `create`, in its order, without building anything: a caller that can bound
    // node_count by other inputs (one feature row per node) runs them, then that bound, before the
    // lists, which take memory in proportion to node_count, are built.
    static void check(std::uint64_t node_count, std::span<const GraphSageEdge> edges);

    std::uint64_t node_count() const noexcept { return node_count_; }
    // For node i, the targets of the edges leaving i, strictly ascending (repeats dropped).
    const NeighbourLists& neighbors() const noexcept { return neighbors_; }
    // The input edges in input order, repeats and self edges kept: the positive pairs of training.
    const std::vector<GraphSageEdge>& edges() const noexcept { return edges_; }

    // Node i's list with i itself in it (kept sorted); a list that holds i already is unchanged.
    static NeighbourLists with_self_loops(const NeighbourLists& neighbours);

private:
    GraphSageGraph(std::uint64_t node_count, NeighbourLists neighbors, std::vector<GraphSageEdge> edges);

    std::uint64_t node_count_;
    NeighbourLists neighbors_;
    std::vector<GraphSageEdge> edges_;
};

// The neighbour lists of `edges` over `node_count` nodes: edge (s, t) puts t into s's list; every
// list sorted ascending with repeats dropped. The first edge with an end at or beyond node_count
// fails with "node id {} exceeds graph size {}", naming the source when both ends are.
NeighbourLists build_graphsage_neighbours(std::uint64_t node_count, const std::vector<GraphSageEdge>& edges);

// The edge checks of build_graphsage_neighbours alone, in its order; nothing is allocated.
void check_graphsage_edges(std::uint64_t node_count, std::span<const GraphSageEdge> edges);

}  // namespace ferrolinde::neural
