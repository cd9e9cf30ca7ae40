#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "neural/artifact/unsigned_triple_json.hpp"
#include "neural/graphsage/hetero_graph.hpp"

// The graph lists of the standalone artifacts: a (source, target) edge as a two-integer array and
// a relation-typed edge as the array [source, target, relation]. A shorter array fails with
// "invalid length {}, expected a tuple of size 2" (or 3); a longer one with "trailing characters".
namespace ferrolinde::json {

using NodePairKind = Pair<U64, U64>;

using HeteroTypedEdgeKind = UnsignedTripleKind<neural::HeteroTypedEdge, U64, &neural::HeteroTypedEdge::source,
                                               &neural::HeteroTypedEdge::target, &neural::HeteroTypedEdge::relation>;

template <>
struct DefaultKindOf<neural::HeteroTypedEdge> {
    using type = HeteroTypedEdgeKind;
};

}  // namespace ferrolinde::json
