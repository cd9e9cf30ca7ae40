#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "neural/graphsage/neighbour_lists.hpp"

namespace ferrolinde::neural {

// One directed edge that carries a relation id.
struct HeteroTypedEdge {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    std::uint64_t relation = 0;

    bool operator==(const HeteroTypedEdge&) const = default;
};

// "HeteroTypedEdge { source: 1, target: 0, relation: 0 }", the form messages show an edge in.
std::string hetero_typed_edge_text(const HeteroTypedEdge& edge);

// Per node and per relation, a list of neighbour ids, held as node-major slots of one buffer:
// the list of (node, relation) is slot node × relation_count + relation.
class RelationNeighbourLists {
public:
    RelationNeighbourLists() = default;
    // `slots` must hold a whole number of relation_count slots per node (an internal fault if not).
    RelationNeighbourLists(NeighbourLists slots, std::uint64_t relation_count);
    // node_count nodes with relation_count empty lists each.
    static RelationNeighbourLists edgeless(std::uint64_t node_count, std::uint64_t relation_count);

    std::size_t node_count() const noexcept { return node_count_; }
    std::uint64_t relation_count() const noexcept { return relation_count_; }
    std::span<const std::uint64_t> of(std::size_t node, std::uint64_t relation) const noexcept {
        return slots_.of(node * relation_count_ + relation);
    }
    const NeighbourLists& slots() const noexcept { return slots_; }

    // The lists relation by relation (relation-major), every id of relation r shifted by
    // r × node_count: the block-diagonal form in which all relations aggregate in one sparse
    // product over relation_count × node_count rows.
    NeighbourLists relation_major_blocks() const;

    bool operator==(const RelationNeighbourLists&) const = default;

private:
    NeighbourLists slots_;
    std::size_t node_count_ = 0;
    std::uint64_t relation_count_ = 0;
};

// The lists of `edges` over node_count nodes and relation_count relations: an edge adds its target
// to the list of (source, relation); every list sorted ascending with repeats dropped. Edges are
// checked in order, source, then target ("node id {} exceeds graph size {}"), then relation
// ("relation id {} exceeds relation count {}"); the first bad edge fails. Lists that could not fit
// in the machine's memory are refused before anything is allocated.
RelationNeighbourLists build_relation_neighbours(std::uint64_t node_count, std::uint64_t relation_count,
                                                 std::span<const HeteroTypedEdge> edges);

// The edge checks of build_relation_neighbours alone, in its order; nothing is allocated.
void check_relation_edges(std::uint64_t node_count, std::uint64_t relation_count,
                          std::span<const HeteroTypedEdge> edges);

// The validated graph of the relation-typed encoders. Immutable.
class HeteroGraphSageGraph {
public:
    // Fails with "node_count must be positive for a heterogeneous graph", then "relation_count
    // must be positive for a heterogeneous graph", then as build_relation_neighbours does.
    static HeteroGraphSageGraph create(std::uint64_t node_count, std::uint64_t relation_count,
                                       std::vector<HeteroTypedEdge> edges);

    // The checks of `create`, in its order, without building anything: a caller that can bound
    // node_count by other inputs (one feature row per node) runs them, then that bound, before the
    // lists, which take memory in proportion to node_count × relation_count, are built.
    static void check(std::uint64_t node_count, std::uint64_t relation_count, std::span<const HeteroTypedEdge> edges);

    std::uint64_t node_count() const noexcept { return node_count_; }
    std::uint64_t relation_count() const noexcept { return relation_count_; }
    // The caller's edges in the caller's order, repeats included: the positive pairs of training.
    const std::vector<HeteroTypedEdge>& edges() const noexcept { return edges_; }
    // For node i and relation r, the distinct targets of the edges (i, ·, r), ascending.
    const RelationNeighbourLists& neighbors() const noexcept { return neighbors_; }

private:
    HeteroGraphSageGraph(std::uint64_t node_count, std::uint64_t relation_count, std::vector<HeteroTypedEdge> edges,
                         RelationNeighbourLists neighbors);

    std::uint64_t node_count_;
    std::uint64_t relation_count_;
    std::vector<HeteroTypedEdge> edges_;
    RelationNeighbourLists neighbors_;
};

}  // namespace ferrolinde::neural
