#pragma once

#include <span>
#include <string>
#include <tuple>

namespace ferrolinde::neural {

// An edge type of a heterogeneous graph schema: (source node type, relation, target node type).
using EdgeTypeTriple = std::tuple<std::string, std::string, std::string>;

// Checks that `steps` alternate node type and relation, start and end with a node type, and that
// every (node, relation, node) hop is one of `edge_types`. Fails with a NeuralError
// (InvalidArgument) naming the first problem: too few steps, an even count, an empty step, then
// the first hop missing from the schema.
void graph_validate_directed_metapath_core(std::span<const std::string> steps,
                                           std::span<const EdgeTypeTriple> edge_types);

}  // namespace ferrolinde::neural
