/*
 * Rewrites a labelled edge list so that every edge passes through an intermediate node named from
 * the prefix, source and target. Each distinct intermediate node is recorded once, in first-seen
 * order. The two relations and the prefix are checked before any output is built.
 */
#include "neural/graph_features/pair_nodes.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

PairNodeGraph graph_materialize_source_target_pair_nodes_core(std::span<const RelationEdge> edges,
                                                              std::string_view source_to_pair_relation,
                                                              std::string_view pair_to_target_relation,
                                                              std::string_view pair_node_prefix,
                                                              bool include_original_edges) {
    if (source_to_pair_relation.empty()) throw_invalid_argument("source_to_pair_relation must be non-empty");
    if (pair_to_target_relation.empty()) throw_invalid_argument("pair_to_target_relation must be non-empty");
    if (pair_node_prefix.empty()) throw_invalid_argument("pair_node_prefix must be non-empty");

    PairNodeGraph graph;
    // Each input edge yields two new edges, plus one copy when the originals are kept, so 10 edges
    // with originals reserve 30 slots.
    graph.edges.reserve((include_original_edges ? 3 : 2) * edges.size());
    if (include_original_edges) graph.edges.assign(edges.begin(), edges.end());
    std::unordered_set<std::string> seen;
    for (const auto& [source, target, relation] : edges) {
        std::string pair = fmt::format("{}:{}:{}", pair_node_prefix, source, target);
        // Parallel edges share one pair node: two edges from a to b give the same name, which is
        // listed once, yet both edges still get their two connecting edges.
        if (seen.insert(pair).second) graph.pair_nodes.push_back(pair);
        graph.edges.emplace_back(source, pair, std::string(source_to_pair_relation));
        graph.edges.emplace_back(std::move(pair), target, std::string(pair_to_target_relation));
    }
    return graph;
}

}  // namespace ferrolinde::neural
