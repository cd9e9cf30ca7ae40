/*
 * Builds the per-node neighbour lists of a homogeneous graph from (source, target) pairs and wraps
 * them, together with the untouched edge vector, in an immutable GraphSageGraph. create rejects a
 * zero node count first. build_graphsage_neighbours then checks every edge end, then refuses a
 * node count too large for memory, and only then allocates. It groups targets by source with a
 * counting sort, then sorts and deduplicates each list in place. check runs the count and edge
 * checks alone, and with_self_loops returns a fresh list set with each node placed in its own
 * sorted list.
 */
#include "neural/graphsage/graphsage_graph.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

[[noreturn]] void throw_node_out_of_range(std::uint64_t node, std::uint64_t node_count) {
    throw_invalid_argument(fmt::format("node id {} exceeds graph size {}", node, node_count));
}

// The lists' offsets and the counting pass need two words per node; the edges are the caller's.
void ensure_graph_fits(std::uint64_t node_count) {
    ensure_fits_in_memory(fmt::format("a graph of node_count {}", node_count), checked_bytes(node_count, 16));
}

}  // namespace

void check_graphsage_edges(std::uint64_t node_count, std::span<const GraphSageEdge> edges) {
    // The source is tested before the target, so an edge whose two ends are both out of range
    // reports its source, and the first bad edge in input order stops the scan.
    for (const auto& [source, target] : edges) {
        if (source >= node_count) throw_node_out_of_range(source, node_count);
        if (target >= node_count) throw_node_out_of_range(target, node_count);
    }
}

NeighbourLists build_graphsage_neighbours(std::uint64_t node_count, const std::vector<GraphSageEdge>& edges) {
    check_graphsage_edges(node_count, edges);
    ensure_graph_fits(node_count);
    // Counting sort by source keeps each list's targets in input order; sorting each list then
    // dropping repeats gives the strictly ascending lists.
    std::vector<std::uint64_t> offsets(node_count + 1, 0);
    // Counting into slot source + 1 means the prefix sum below leaves offsets[s] as the start of
    // s's block; with 3 nodes and edges (0,2),(1,0),(0,1),(0,2) the offsets become [0,3,4,4].
    for (const auto& edge : edges) ++offsets[edge.first + 1];
    for (std::uint64_t node = 0; node < node_count; ++node) offsets[node + 1] += offsets[node];
    std::vector<std::uint64_t> ids(edges.size());
    // A copy of each block's start, advanced as targets are placed, so the offsets survive for the
    // compaction pass; the example above gives ids [2,1,2,0].
    std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    for (const auto& [source, target] : edges) ids[cursor[source]++] = target;

    std::uint64_t kept = 0;
    std::uint64_t begin = 0;
    // Compaction writes ids[kept] with kept never above entry, so no unread target is overwritten.
    // offsets[node] is rewritten only after offsets[node + 1] has been read as this block's end,
    // and `begin` carries the old start forward. In the example, node 0's [1,2,2] becomes [1,2],
    // node 1 keeps [0], node 2 stays empty, and offsets end as [0,2,3,3].
    for (std::uint64_t node = 0; node < node_count; ++node) {
        const std::uint64_t end = offsets[node + 1];
        std::sort(ids.begin() + static_cast<std::ptrdiff_t>(begin), ids.begin() + static_cast<std::ptrdiff_t>(end));
        offsets[node] = kept;
        for (std::uint64_t entry = begin; entry < end; ++entry) {
            if (entry > begin && ids[entry] == ids[entry - 1]) continue;
            ids[kept++] = ids[entry];
        }
        begin = end;
    }
    offsets[node_count] = kept;
    ids.resize(kept);
    ids.shrink_to_fit();
    return NeighbourLists(std::move(offsets), std::move(ids));
}

GraphSageGraph::GraphSageGraph(std::uint64_t node_count, NeighbourLists neighbors, std::vector<GraphSageEdge> edges)
    : node_count_(node_count), neighbors_(std::move(neighbors)), edges_(std::move(edges)) {}

// Validates only the count and the edge ends; it neither allocates nor applies the memory bound of
// build_graphsage_neighbours.
void GraphSageGraph::check(std::uint64_t node_count, std::span<const GraphSageEdge> edges) {
    if (node_count == 0) throw_invalid_argument("node_count must be positive for a homogeneous graph");
    check_graphsage_edges(node_count, edges);
}

GraphSageGraph GraphSageGraph::create(std::uint64_t node_count, std::vector<GraphSageEdge> edges) {
    if (node_count == 0) throw_invalid_argument("node_count must be positive for a homogeneous graph");
    NeighbourLists neighbors = build_graphsage_neighbours(node_count, edges);
    return GraphSageGraph(node_count, std::move(neighbors), std::move(edges));
}

NeighbourLists GraphSageGraph::with_self_loops(const NeighbourLists& neighbours) {
    const std::size_t node_count = neighbours.node_count();
    std::vector<std::uint64_t> offsets;
    offsets.reserve(node_count + 1);
    offsets.push_back(0);
    std::vector<std::uint64_t> ids;
    ids.reserve(neighbours.entry_count() + node_count);
    for (std::size_t node = 0; node < node_count; ++node) {
        const auto list = neighbours.of(node);
        // The lists are sorted, so the node goes in at its lower bound when it is not there yet.
        const auto position = std::lower_bound(list.begin(), list.end(), static_cast<std::uint64_t>(node));
        ids.insert(ids.end(), list.begin(), position);
        if (position == list.end() || *position != node) ids.push_back(node);
        ids.insert(ids.end(), position, list.end());
        offsets.push_back(ids.size());
    }
    return NeighbourLists(std::move(offsets), std::move(ids));
}

}  // namespace ferrolinde::neural
