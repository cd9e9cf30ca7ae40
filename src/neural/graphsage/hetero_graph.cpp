/*
 * Turns relation-typed edges into per-(node, relation) neighbour lists held node-major in one
 * NeighbourLists buffer, and keeps them with the caller's edges in an immutable graph.
 * build_relation_neighbours validates every edge with check_relation_edges and sizes the buffer
 * through checked_slot_count. It then buckets targets by slot with a counting sort and sorts and
 * deduplicates each slot in place. RelationNeighbourLists recovers its node count from the slot
 * count and can re-emit its lists relation-major. HeteroGraphSageGraph::create and check apply the
 * same positivity and edge checks; only create builds the lists.
 */
#include "neural/graphsage/hetero_graph.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

[[noreturn]] void throw_node_out_of_range(std::uint64_t node, std::uint64_t node_count) {
    throw_invalid_argument(fmt::format("node id {} exceeds graph size {}", node, node_count));
}

// The slots' offsets and the counting pass need two words per (node, relation) slot; the edges
// are the caller's.
std::uint64_t checked_slot_count(std::uint64_t node_count, std::uint64_t relation_count) {
    // For 1000 nodes and 3 relations this is 3000 slots, and the guard below is asked for 3000 ×
    // 16 = 48000 bytes; a product past 64 bits reaches the guard as an empty size.
    const auto slots = checked_bytes(node_count, relation_count);
    ensure_fits_in_memory(
        fmt::format("a graph of node_count {} and relation_count {}", node_count, relation_count),
        slots ? checked_bytes(*slots, 16) : std::nullopt);
    return *slots;
}

}  // namespace

std::string hetero_typed_edge_text(const HeteroTypedEdge& edge) {
    return fmt::format("HeteroTypedEdge {{ source: {}, target: {}, relation: {} }}", edge.source, edge.target,
                       edge.relation);
}

RelationNeighbourLists::RelationNeighbourLists(NeighbourLists slots, std::uint64_t relation_count)
    : slots_(std::move(slots)), relation_count_(relation_count) {
    FL_ENSURE(relation_count_ > 0 || slots_.node_count() == 0, "relation lists need at least one relation");
    // NeighbourLists counts its lists, one per slot: 12 slots over 3 relations give 4 nodes, while
    // 13 slots would fail the next check. Zero relations is accepted only with zero slots, the
    // default-constructed shape.
    node_count_ = relation_count_ == 0 ? 0 : slots_.node_count() / relation_count_;
    FL_ENSURE(node_count_ * relation_count_ == slots_.node_count(), "every node has one list per relation");
}

RelationNeighbourLists RelationNeighbourLists::edgeless(std::uint64_t node_count, std::uint64_t relation_count) {
    const std::uint64_t slots = checked_slot_count(node_count, relation_count);
    // slots + 1 zero offsets and no ids, so every slot's list starts and ends at 0.
    return RelationNeighbourLists(NeighbourLists(std::vector<std::uint64_t>(slots + 1, 0), {}), relation_count);
}

NeighbourLists RelationNeighbourLists::relation_major_blocks() const {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(slots_.node_count() + 1);
    offsets.push_back(0);
    std::vector<std::uint64_t> ids;
    ids.reserve(slots_.entry_count());
    for (std::uint64_t relation = 0; relation < relation_count_; ++relation) {
        // List relation × node_count + node of the result; with 4 nodes, neighbour 1 under
        // relation 2 becomes id 9, its row in relation 2's block.
        const std::uint64_t shift = relation * node_count_;
        for (std::size_t node = 0; node < node_count_; ++node) {
            for (const std::uint64_t neighbour : of(node, relation)) ids.push_back(shift + neighbour);
            offsets.push_back(ids.size());
        }
    }
    return NeighbourLists(std::move(offsets), std::move(ids));
}

void check_relation_edges(std::uint64_t node_count, std::uint64_t relation_count,
                          std::span<const HeteroTypedEdge> edges) {
    for (const HeteroTypedEdge& edge : edges) {
        if (edge.source >= node_count) throw_node_out_of_range(edge.source, node_count);
        if (edge.target >= node_count) throw_node_out_of_range(edge.target, node_count);
        if (edge.relation >= relation_count) {
            throw_invalid_argument(
                fmt::format("relation id {} exceeds relation count {}", edge.relation, relation_count));
        }
    }
}

RelationNeighbourLists build_relation_neighbours(std::uint64_t node_count, std::uint64_t relation_count,
                                                 std::span<const HeteroTypedEdge> edges) {
    // Validating first keeps every slot_of index below slot_count, so the counting arrays below
    // are indexed in range.
    check_relation_edges(node_count, relation_count, edges);
    const std::uint64_t slot_count = checked_slot_count(node_count, relation_count);
    // Counting sort by slot, then each slot's targets sorted with repeats dropped, as for the
    // homogeneous lists.
    const auto slot_of = [&](const HeteroTypedEdge& edge) { return edge.source * relation_count + edge.relation; };
    std::vector<std::uint64_t> offsets(slot_count + 1, 0);
    // Counts go one place up so that the running sum below turns offsets[slot] into the start of
    // that slot's bucket.
    for (const HeteroTypedEdge& edge : edges) ++offsets[slot_of(edge) + 1];
    for (std::uint64_t slot = 0; slot < slot_count; ++slot) offsets[slot + 1] += offsets[slot];
    std::vector<std::uint64_t> ids(edges.size());
    // One write position per slot, each starting at its bucket start and advanced once per placed
    // target.
    std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    for (const HeteroTypedEdge& edge : edges) ids[cursor[slot_of(edge)]++] = edge.target;
    // Released before compaction, which needs only offsets and ids.
    cursor = std::vector<std::uint64_t>();

    std::uint64_t kept = 0;
    std::uint64_t begin = 0;
    // Compacts in place: kept never exceeds entry, so writes never overtake unread entries.
    // `begin` holds the slot's old start, and `end` is read before offsets[slot + 1] is rewritten
    // on the next pass, so the old bucket bounds survive. Targets [3, 1, 3] sort to [1, 3, 3] and
    // keep [1, 3].
    for (std::uint64_t slot = 0; slot < slot_count; ++slot) {
        const std::uint64_t end = offsets[slot + 1];
        std::sort(ids.begin() + static_cast<std::ptrdiff_t>(begin), ids.begin() + static_cast<std::ptrdiff_t>(end));
        offsets[slot] = kept;
        for (std::uint64_t entry = begin; entry < end; ++entry) {
            if (entry > begin && ids[entry] == ids[entry - 1]) continue;
            ids[kept++] = ids[entry];
        }
        begin = end;
    }
    offsets[slot_count] = kept;
    ids.resize(kept);
    ids.shrink_to_fit();
    return RelationNeighbourLists(NeighbourLists(std::move(offsets), std::move(ids)), relation_count);
}

// Nothing is checked here; create supplies lists built from these same edges and counts.
HeteroGraphSageGraph::HeteroGraphSageGraph(std::uint64_t node_count, std::uint64_t relation_count,
                                           std::vector<HeteroTypedEdge> edges, RelationNeighbourLists neighbors)
    : node_count_(node_count),
      relation_count_(relation_count),
      edges_(std::move(edges)),
      neighbors_(std::move(neighbors)) {}

void HeteroGraphSageGraph::check(std::uint64_t node_count, std::uint64_t relation_count,
                                 std::span<const HeteroTypedEdge> edges) {
    if (node_count == 0) throw_invalid_argument("node_count must be positive for a heterogeneous graph");
    if (relation_count == 0) throw_invalid_argument("relation_count must be positive for a heterogeneous graph");
    check_relation_edges(node_count, relation_count, edges);
}

HeteroGraphSageGraph HeteroGraphSageGraph::create(std::uint64_t node_count, std::uint64_t relation_count,
                                                  std::vector<HeteroTypedEdge> edges) {
    // build_relation_neighbours itself accepts zero counts when there are no edges, so positivity
    // is checked here.
    if (node_count == 0) throw_invalid_argument("node_count must be positive for a heterogeneous graph");
    if (relation_count == 0) throw_invalid_argument("relation_count must be positive for a heterogeneous graph");
    RelationNeighbourLists neighbors = build_relation_neighbours(node_count, relation_count, edges);
    // The edges are moved only after the build has read them through its span.
    return HeteroGraphSageGraph(node_count, relation_count, std::move(edges), std::move(neighbors));
}

}  // namespace ferrolinde::neural
