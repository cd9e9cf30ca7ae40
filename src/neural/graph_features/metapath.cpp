/*
 * Validates a directed metapath against a heterogeneous schema. It first checks the shape of the
 * step list (at least three steps, an odd count, no empty step), then checks each
 * node-relation-node hop against a set built from the schema's edge types.
 */
#include "neural/graph_features/metapath.hpp"

#include <set>

#include <fmt/format.h>

#include "neural/debug_text.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

void graph_validate_directed_metapath_core(std::span<const std::string> steps,
                                           std::span<const EdgeTypeTriple> edge_types) {
    if (steps.size() < 3) throw_invalid_argument("directed metapath must contain node, relation, node");
    if (steps.size() % 2 == 0) throw_invalid_argument("directed metapath must alternate node/relation/node");
    for (const std::string& step : steps) {
        if (step.empty()) throw_invalid_argument("directed metapath steps must be non-empty");
    }
    const std::set<EdgeTypeTriple> schema(edge_types.begin(), edge_types.end());
    // With steps (A, r, B, s, C), relation takes 1 and then 3, checking (A, r, B) and then (B, s,
    // C). Consecutive hops share their middle node type, and the loop stops before relation
    // reaches the last step.
    for (std::size_t relation = 1; relation + 1 < steps.size(); relation += 2) {
        EdgeTypeTriple hop{steps[relation - 1], steps[relation], steps[relation + 1]};
        if (!schema.contains(hop)) {
            throw_invalid_argument(fmt::format("metapath edge ({}, {}, {}) is not in schema",
                                               debug_quoted(std::get<0>(hop)), debug_quoted(std::get<1>(hop)),
                                               debug_quoted(std::get<2>(hop))));
        }
    }
}

}  // namespace ferrolinde::neural
