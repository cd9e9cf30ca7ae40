#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "neural/graphsage/hetero_graph.hpp"

namespace ferrolinde::neural {

// The schema entry of one relation of a heterogeneous information network: the relation joins
// nodes of type source_type to nodes of type target_type.
struct EdgeTypeTriple {
    std::uint64_t source_type = 0;
    std::uint64_t relation = 0;
    std::uint64_t target_type = 0;

    bool operator==(const EdgeTypeTriple&) const = default;
};

// "(0, 0, 1)", the form messages show a triple in.
std::string edge_type_triple_text(const EdgeTypeTriple& triple);

// A graph whose nodes carry a type and whose relations each join a fixed pair of node types (the
// triple at position r describes relation r). Validated on construction; immutable.
class HinSageGraph {
public:
    // Checks, in order, the first failure winning: "node_types must be non-empty for a HinSAGE
    // graph", "node_type_count must be positive for a HinSAGE graph", "relation_count must be
    // positive for a hetero model", "edge_type_triples length must match relation_count", each
    // node type ("node type id {} exceeds node_type_count {}"), each triple ("edge_type_triples
    // contain out-of-range node type ids", "relation id {} exceeds relation count {}"), then edge
    // by edge its ends ("node id {} exceeds graph size {}"), its relation ("relation id {} exceeds
    // relation count {}") and its relation's triple ("edge {} does not match relation type triple
    // {}").
    static HinSageGraph create(std::vector<std::uint64_t> node_types, std::uint64_t node_type_count,
                               std::uint64_t relation_count, std::vector<EdgeTypeTriple> edge_type_triples,
                               std::vector<HeteroTypedEdge> edges);

    // The relation-typed graph the inner encoder sees (node types dropped). With no caps every
    // edge is kept, in order and with repeats; with one cap per relation ("neighbor_samples must
    // be empty or have one entry per relation" otherwise) each node keeps, per relation, the k
    // distinct neighbours of smallest id (k = 0 keeps all), and the edges become exactly those
    // kept pairs, ordered by source, relation, target.
    HeteroGraphSageGraph to_hetero_graph(std::span<const std::uint64_t> neighbor_samples) const;

    const std::vector<std::uint64_t>& node_types() const noexcept { return node_types_; }
    const std::vector<EdgeTypeTriple>& edge_type_triples() const noexcept { return edge_type_triples_; }
    const std::vector<HeteroTypedEdge>& edges() const noexcept { return edges_; }
    std::uint64_t node_count() const noexcept { return node_types_.size(); }
    std::uint64_t node_type_count() const noexcept { return node_type_count_; }
    std::uint64_t relation_count() const noexcept { return relation_count_; }

private:
    HinSageGraph(std::vector<std::uint64_t> node_types, std::uint64_t node_type_count, std::uint64_t relation_count,
                 std::vector<EdgeTypeTriple> edge_type_triples, std::vector<HeteroTypedEdge> edges);

    std::vector<std::uint64_t> node_types_;
    std::uint64_t node_type_count_;
    std::uint64_t relation_count_;
    std::vector<EdgeTypeTriple> edge_type_triples_;
    std::vector<HeteroTypedEdge> edges_;
};

}  // namespace ferrolinde::neural
