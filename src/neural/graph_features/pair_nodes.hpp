#pragma once

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ferrolinde::neural {

// A labelled edge (source, target, relation).
using RelationEdge = std::tuple<std::string, std::string, std::string>;

struct PairNodeGraph {
    std::vector<RelationEdge> edges;
    std::vector<std::string> pair_nodes;  // no repeats, in order of first occurrence
};

// Puts an origin-destination node "{prefix}:{source}:{target}" between the endpoints of every edge:
// the result holds a copy of the input edges (when `include_original_edges`), then for every input
// edge in order (source, pair, source_to_pair_relation) and (pair, target, pair_to_target_relation),
// repeated pairs included. An empty relation or prefix fails with a NeuralError (InvalidArgument),
// tested in parameter order.
PairNodeGraph graph_materialize_source_target_pair_nodes_core(std::span<const RelationEdge> edges,
                                                              std::string_view source_to_pair_relation,
                                                              std::string_view pair_to_target_relation,
                                                              std::string_view pair_node_prefix,
                                                              bool include_original_edges);

}  // namespace ferrolinde::neural
