// The graph utility functions: directional node features, the directed metapath check and the
// origin-destination pair nodes of the neural library, and the backends the graph forecasters can
// use. The three library calls run without the interpreter lock on owned copies of the arguments.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graph_features/directional_features.hpp"
#include "neural/graph_features/metapath.hpp"
#include "neural/graph_features/pair_nodes.hpp"
#include "py/families.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py {

namespace {

using kit::Borrowed;
using kit::Call;
using kit::Owned;

// Taken as a double and narrowed: a magnitude beyond the single-precision range becomes an
// infinity, which the library refuses as non-finite.
float to_f32(Borrowed object) { return static_cast<float>(kit::to_f64(object)); }
// Every element goes through to_f32, so the narrowing to single precision applies to each entry.
std::vector<float> to_f32_list(Borrowed object) { return kit::list_of(to_f32)(object); }
// A list of float lists; nothing here checks that the rows share a length.
std::vector<std::vector<float>> to_f32_rows(Borrowed object) { return kit::list_of(to_f32_list)(object); }

// Each element must be a strict two-tuple of unsigned integers, taken as source then target;
// reserve sizes the vector once for all edges.
std::vector<neural::DirectedEdge> to_directed_edges(Borrowed object) {
    const auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_u64, kit::to_u64))(object);
    std::vector<neural::DirectedEdge> edges;
    edges.reserve(tuples.size());
    for (const auto& [source, target] : tuples) edges.emplace_back(source, target);
    return edges;
}

// A strict three-string tuple, used both for metapath edge types and for pair-node edges.
std::tuple<std::string, std::string, std::string> to_text_triple(Borrowed object) {
    return rows::strict_tuple_of(kit::to_str, kit::to_str, kit::to_str)(object);
}

// The inverse of to_text_triple, giving a Python 3-tuple of strings.
Owned triple_to_py(const std::tuple<std::string, std::string, std::string>& triple) {
    return kit::to_py_tuple(std::get<0>(triple), std::get<1>(triple), std::get<2>(triple));
}

// Builds a list of lists of Python floats, each single-precision value widened to double first;
// PyList_SET_ITEM steals the reference, so release() hands each item's ownership to its list.
Owned float_rows_to_py(const std::vector<std::vector<float>>& rows) {
    Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t row = 0; row < rows.size(); ++row) {
        Owned values = kit::check(PyList_New(static_cast<Py_ssize_t>(rows[row].size())));
        for (std::size_t column = 0; column < rows[row].size(); ++column) {
            Owned value = kit::to_py(static_cast<double>(rows[row][column]));
            PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(column), value.release());
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row), values.release());
    }
    return list;
}

// Arguments convert in parameter order with the lock held; the result is a tuple of the feature
// rows and their names.
Owned graph_compute_directional_features(Call& call) {
    const auto node_count = call.get("node_count", kit::to_u64);
    const auto edges = call.get("edges", to_directed_edges);
    const auto embeddings = call.get("embeddings", to_f32_rows);
    const auto edge_weights = call.get("edge_weights", kit::optional(to_f32_list));
    const auto edge_timestamps = call.get("edge_timestamps", kit::optional(to_f32_list));
    const auto feature_prefix = call.get("feature_prefix", kit::to_str);
    const auto requested = call.get("requested_features", kit::optional(kit::to_str_list));
    const auto backend = call.get("backend", kit::to_optional_str);
    // A None request becomes an empty list before the section, so the library always receives a
    // vector.
    const std::vector<std::string> requested_features = requested.value_or(std::vector<std::string>());
    const auto features = kit::without_gil([&] {
        return neural::graph_compute_directional_features_core(node_count, edges, embeddings, edge_weights,
                                                               edge_timestamps, feature_prefix, requested_features,
                                                               backend);
    });
    return kit::to_py_tuple(float_rows_to_py(features.rows), kit::to_py(features.names));
}

// The core call returns nothing, so Python gets None once the check finishes.
Owned graph_validate_directed_metapath(Call& call) {
    const auto steps = call.get("steps", kit::to_str_list);
    const auto edge_types = call.get("edge_types", kit::list_of(to_text_triple));
    kit::without_gil([&] { neural::graph_validate_directed_metapath_core(steps, edge_types); });
    return Owned::none();
}

// Returns a tuple of the new edges, as string triples, and the pair node list.
Owned graph_materialize_source_target_pair_nodes(Call& call) {
    const auto edges = call.get("edges", kit::list_of(to_text_triple));
    const auto source_to_pair = call.get("source_to_pair_relation", kit::to_str);
    const auto pair_to_target = call.get("pair_to_target_relation", kit::to_str);
    const auto prefix = call.get("pair_node_prefix", kit::to_str);
    const auto include_original = call.get("include_original_edges", kit::to_bool);
    const auto graph = kit::without_gil([&] {
        return neural::graph_materialize_source_target_pair_nodes_core(edges, source_to_pair, pair_to_target, prefix,
                                                                       include_original);
    });
    // The edge list is built after the section, with the lock held, one triple per library edge.
    Owned edge_list = kit::check(PyList_New(static_cast<Py_ssize_t>(graph.edges.size())));
    for (std::size_t edge = 0; edge < graph.edges.size(); ++edge) {
        PyList_SET_ITEM(edge_list.get(), static_cast<Py_ssize_t>(edge), triple_to_py(graph.edges[edge]).release());
    }
    return kit::to_py_tuple(std::move(edge_list), kit::to_py(graph.pair_nodes));
}

// Takes no arguments and reports the accelerator's available backends.
Owned graph_st_available_backends_value() { return kit::to_py(accelerator::available_backends()); }

}  // namespace

// Defaults in these strings apply when a keyword is omitted; graph_st_available_backends_value has
// no parameters.
void register_graph_utilities(kit::ModuleBuilder& module) {
    module.function<graph_compute_directional_features>(
        "graph_compute_directional_features",
        R"(node_count, edges, embeddings, edge_weights=None, edge_timestamps=None, feature_prefix="graph", )"
        R"(requested_features=None, backend=None)");
    module.function<graph_validate_directed_metapath>("graph_validate_directed_metapath", "steps, edge_types");
    module.function<graph_materialize_source_target_pair_nodes>(
        "graph_materialize_source_target_pair_nodes",
        R"(edges, source_to_pair_relation="source_to_pair", pair_to_target_relation="pair_to_target", )"
        R"(pair_node_prefix="od_pair", include_original_edges=True)");
    module.function<graph_st_available_backends_value>("graph_st_available_backends_value");
}

}  // namespace ferrolinde::py
