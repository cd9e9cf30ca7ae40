#pragma once

#include "core/graph/csr_graph.hpp"
#include "json/json.hpp"

// The graph settings of a training configuration. The readers take the arrays as written; a model
// loader checks that they describe a graph (model_validation.hpp).
namespace ferrolinde::json {

template <>
struct Codec<core::CsrGraph> {
    using G = core::CsrGraph;
    static constexpr auto record =
        json::record<G>("CsrGraph", field("node_count", &G::node_count), field("indptr", &G::indptr),
                        field("indices", &G::indices), field("weights", &G::weights));
};

template <>
struct Codec<core::GraphSplitRegularization> {
    using G = core::GraphSplitRegularization;
    static constexpr auto record =
        json::record<G>("GraphSplitRegularization", field("graph", &G::graph), field("lambda", &G::lambda));
};

template <>
struct Codec<core::GraphLeafSmoothing> {
    using G = core::GraphLeafSmoothing;
    static constexpr auto record = json::record<G>("GraphLeafSmoothing", field("graph", &G::graph),
                                                   field("lambda", &G::lambda), field("iterations", &G::iterations));
};

}  // namespace ferrolinde::json
