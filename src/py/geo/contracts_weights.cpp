// GeoSpatialWeights: the CSR spatial weights record of the geographic contracts.

#include <tuple>

#include "py/geo/contracts.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::geo_contracts {

namespace {

using kit::Call;
using kit::Owned;

// Each element of the list is converted with to_u64.
std::vector<std::uint64_t> to_u64_list(kit::Borrowed object) { return kit::list_of(kit::to_u64)(object); }

// (source, target, weight) tuples; a list in place of a tuple, or another length, is a TypeError.
std::vector<geo_core::WeightedEdge> to_edges(kit::Borrowed object) {
    // Every edge is first read as a (u64, u64, float) tuple and then copied into a WeightedEdge in
    // list order.
    const auto rows = kit::list_of(rows::strict_tuple_of(kit::to_u64, kit::to_u64, kit::to_f64))(object);
    std::vector<geo_core::WeightedEdge> edges;
    edges.reserve(rows.size());
    for (const auto& [source, target, weight] : rows) edges.push_back(geo_core::WeightedEdge{source, target, weight});
    return edges;
}

GeoSpatialWeights make_weights(Call& call) {
    // In the CSR layout node i's neighbours are indices[indptr[i]] to indices[indptr[i+1]-1], with
    // their weights at the same positions in data; for example n_nodes 2, indptr [0, 1, 2],
    // indices [1, 0] and data [1.0, 1.0] link node 0 to 1 and node 1 to 0.
    const auto n_nodes = call.get("n_nodes", kit::to_u64);
    auto indptr = call.get("indptr", to_u64_list);
    auto indices = call.get("indices", to_u64_list);
    auto data = call.get("data", kit::to_f64_list);
    // node_ids may be None; row_normalized is a flag handed to create with the rest.
    auto node_ids = call.get("node_ids", kit::optional(kit::to_str_list));
    const auto row_normalized = call.get("row_normalized", kit::to_bool);
    return GeoSpatialWeights{geo_core::SpatialWeights::create(n_nodes, std::move(indptr), std::move(indices),
                                                              std::move(data), std::move(node_ids), row_normalized)};
}

Owned from_edges(Call& call) {
    const auto n_nodes = call.get("n_nodes", kit::to_u64);
    const auto edges = call.get("edges", to_edges);
    const auto symmetric = call.get("symmetric", kit::to_bool);
    // symmetric defaults to False in the registered signature.
    return kit::wrap(GeoSpatialWeights{geo_core::SpatialWeights::from_edges(n_nodes, edges, symmetric)});
}

// The record row_normalize returns gets a new GeoSpatialWeights object; the object it is called on
// keeps its weights.
Owned row_normalize(const GeoSpatialWeights& value) { return kit::wrap(GeoSpatialWeights{value.weights.row_normalize()}); }

Owned is_symmetric(const GeoSpatialWeights& value, Call& call) {
    // tolerance has no default, so it must be given on every call.
    return kit::to_py(value.weights.is_symmetric(call.get("tolerance", kit::to_f64)));
}

Owned isolated_nodes(const GeoSpatialWeights& value) { return kit::to_py(value.weights.isolated_nodes()); }

Owned to_json(const GeoSpatialWeights& value) { return kit::to_py(value.weights.to_json()); }

Owned from_json(Call& call) {
    const auto text = call.get("value", kit::to_str);
    return kit::wrap(GeoSpatialWeights{geo_core::SpatialWeights::from_json(text)});
}

}  // namespace

void register_weights_class(kit::ModuleBuilder& module) {
    // Registered under the name GeoSpatialWeights, the class for the wrapper struct rather than
    // for the bare record.
    module.add_class(kit::ClassBuilder<GeoSpatialWeights>("GeoSpatialWeights")
                         .constructor<make_weights>()
                         .static_method<from_edges>("from_edges", "n_nodes, edges, symmetric=False")
                         .method<row_normalize>("row_normalize")
                         .method<is_symmetric>("is_symmetric", "tolerance")
                         .method<isolated_nodes>("isolated_nodes")
                         .method<to_json>("to_json")
                         .static_method<from_json>("from_json", "value"));
}

}  // namespace ferrolinde::py::geo_contracts
