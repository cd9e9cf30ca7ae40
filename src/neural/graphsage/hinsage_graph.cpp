/*
 * Validates and stores a graph whose nodes carry types, then turns it into the relation-typed
 * graph that the inner encoder trains on. `create` checks the counts, the node types, the triples
 * and each edge against its relation's triple before the private constructor runs, so a built
 * graph keeps all of these rules. `to_hetero_graph` either passes the edges through unchanged or
 * rebuilds them from per-node, per-relation neighbour lists trimmed to the caps.
 */
#include "neural/graphsage/hinsage_graph.hpp"

#include <utility>

#include <fmt/format.h>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// This is shared by the triple and edge checks so that both report an out-of-range relation with
// the same message.
[[noreturn]] void throw_relation_out_of_range(std::uint64_t relation, std::uint64_t relation_count) {
    throw_invalid_argument(fmt::format("relation id {} exceeds relation count {}", relation, relation_count));
}

}  // namespace

std::string edge_type_triple_text(const EdgeTypeTriple& triple) {
    return fmt::format("({}, {}, {})", triple.source_type, triple.relation, triple.target_type);
}

HinSageGraph::HinSageGraph(std::vector<std::uint64_t> node_types, std::uint64_t node_type_count,
                           std::uint64_t relation_count, std::vector<EdgeTypeTriple> edge_type_triples,
                           std::vector<HeteroTypedEdge> edges)
    : node_types_(std::move(node_types)),
      node_type_count_(node_type_count),
      relation_count_(relation_count),
      edge_type_triples_(std::move(edge_type_triples)),
      edges_(std::move(edges)) {}

HinSageGraph HinSageGraph::create(std::vector<std::uint64_t> node_types, std::uint64_t node_type_count,
                                  std::uint64_t relation_count, std::vector<EdgeTypeTriple> edge_type_triples,
                                  std::vector<HeteroTypedEdge> edges) {
    // The counts are checked before any per-element loop, so every later index into node_types and
    // edge_type_triples stays in range.
    if (node_types.empty()) throw_invalid_argument("node_types must be non-empty for a HinSAGE graph");
    if (node_type_count == 0) throw_invalid_argument("node_type_count must be positive for a HinSAGE graph");
    if (relation_count == 0) throw_invalid_argument("relation_count must be positive for a hetero model");
    if (edge_type_triples.size() != relation_count) {
        throw_invalid_argument("edge_type_triples length must match relation_count");
    }
    for (const std::uint64_t type : node_types) {
        if (type >= node_type_count) {
            throw_invalid_argument(fmt::format("node type id {} exceeds node_type_count {}", type, node_type_count));
        }
    }
    for (const EdgeTypeTriple& triple : edge_type_triples) {
        if (triple.source_type >= node_type_count || triple.target_type >= node_type_count) {
            throw_invalid_argument("edge_type_triples contain out-of-range node type ids");
        }
        // Only the range of the relation is checked here, not its position. A triple whose
        // relation differs from its index still fails any edge of that relation at the triple
        // comparison below.
        if (triple.relation >= relation_count) throw_relation_out_of_range(triple.relation, relation_count);
    }
    const std::uint64_t node_count = node_types.size();
    for (const HeteroTypedEdge& edge : edges) {
        for (const std::uint64_t end : {edge.source, edge.target}) {
            // Both ends are checked before node_types is indexed by them in the expected triple.
            if (end >= node_count) {
                throw_invalid_argument(fmt::format("node id {} exceeds graph size {}", end, node_count));
            }
        }
        if (edge.relation >= relation_count) throw_relation_out_of_range(edge.relation, relation_count);
        const EdgeTypeTriple& triple = edge_type_triples[edge.relation];
        // The edge's own relation id goes into the expected triple. For example, an edge of
        // relation 1 from a type-0 node to a type-2 node passes only if triple 1 is (0, 1, 2).
        const EdgeTypeTriple expected{node_types[edge.source], edge.relation, node_types[edge.target]};
        if (triple != expected) {
            throw_invalid_argument(fmt::format("edge {} does not match relation type triple {}",
                                               hetero_typed_edge_text(edge), edge_type_triple_text(triple)));
        }
    }
    return HinSageGraph(std::move(node_types), node_type_count, relation_count, std::move(edge_type_triples),
                        std::move(edges));
}

HeteroGraphSageGraph HinSageGraph::to_hetero_graph(std::span<const std::uint64_t> neighbor_samples) const {
    // A graph built directly can be converted with any caps, so their length is checked here as
    // well as in the encoder.
    if (!neighbor_samples.empty() && neighbor_samples.size() != relation_count_) {
        throw_invalid_argument("neighbor_samples must be empty or have one entry per relation");
    }
    // With no caps, edges_ are kept as given, including repeats and their original order.
    if (neighbor_samples.empty()) return HeteroGraphSageGraph::create(node_count(), relation_count_, edges_);
    // The cap keeps the smallest ids of each (node, relation) list: deterministic, no sampling.
    const RelationNeighbourLists lists = build_relation_neighbours(node_count(), neighbor_samples.size(), edges_);
    std::vector<HeteroTypedEdge> kept;
    for (std::uint64_t node = 0; node < node_count(); ++node) {
        for (std::uint64_t relation = 0; relation < relation_count_; ++relation) {
            const auto list = lists.of(node, relation);
            const std::uint64_t cap = neighbor_samples[relation];
            // A cap of 0 or one at least the list's length keeps the whole list. For example, with
            // the list [3,5,9], cap 2 keeps 3 and 5, while caps 0 and 5 keep all three.
            const std::size_t count = cap == 0 || cap >= list.size() ? list.size() : static_cast<std::size_t>(cap);
            // Each kept edge runs from the node to the neighbour, so the rebuilt edges are ordered
            // by source, then relation, then list position.
            for (std::size_t entry = 0; entry < count; ++entry) kept.push_back({node, list[entry], relation});
        }
    }
    // The rebuilt edges go through the same `HeteroGraphSageGraph::create` as the uncapped path.
    return HeteroGraphSageGraph::create(node_count(), relation_count_, std::move(kept));
}

}  // namespace ferrolinde::neural
