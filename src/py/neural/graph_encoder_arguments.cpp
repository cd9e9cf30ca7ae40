/*
 * Converts Python arguments into the graph encoders' native forms and turns their results back
 * into Python lists. Edge lists and edge type triples go through a strict list-of-tuples reader,
 * so each item must be a tuple of exactly the expected length. Rates and decays pass through
 * f32_setting, which lets `narrowed` record any value beyond single precision for the encoder to
 * check later. p and q are narrowed directly instead. Each result list is built new, its items
 * handed over with release().
 */
#include "py/neural/graph_encoder_arguments.hpp"

#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::graph_encoders {

// One selection is made for all three operations together instead of one per operation.
accelerator::BackendSelection select_graphsage_backend(const std::optional<std::string>& backend) {
    constexpr accelerator::AcceleratorOperation operations[] = {
        accelerator::AcceleratorOperation::Dense,
        accelerator::AcceleratorOperation::CsrDiffusion,
        accelerator::AcceleratorOperation::CsrDiffusionBackward,
    };
    return accelerator::select_backend_for_operations(backend, operations);
}

float to_f32(kit::Borrowed object) { return static_cast<float>(kit::to_f64(object)); }

// The value is read as float64 and handed to narrowed.narrow under its name, which returns the
// float and records the name when the value is beyond single precision.
float f32_setting(kit::Call& call, std::string_view name, neural::NarrowedSettings& narrowed) {
    return narrowed.narrow(name, call.get(name, kit::to_f64));
}

// Arguments are read in signature order; p and q go through to_f32, so they are narrowed without
// being recorded in `narrowed`.
neural::Node2VecConfig node2vec_settings(kit::Call& call, neural::NarrowedSettings& narrowed) {
    neural::Node2VecConfig config;
    config.dim = call.get("dim", kit::to_u64);
    config.walk_length = call.get("walk_length", kit::to_u64);
    config.walks_per_node = call.get("walks_per_node", kit::to_u64);
    config.window_size = call.get("window_size", kit::to_u64);
    config.epochs = call.get("epochs", kit::to_u64);
    config.learning_rate = f32_setting(call, "learning_rate", narrowed);
    config.min_learning_rate = f32_setting(call, "min_learning_rate", narrowed);
    config.negative_samples = call.get("negative_samples", kit::to_u64);
    config.p = call.get("p", to_f32);
    config.q = call.get("q", to_f32);
    config.seed = call.get("seed", kit::to_u64);
    config.l2_regularization = f32_setting(call, "l2_regularization", narrowed);
    config.normalize = call.get("normalize", kit::to_bool);
    return config;
}

std::vector<neural::GraphSageEdge> to_graph_edges(kit::Borrowed object) {
    const auto pairs = kit::list_of(rows::strict_tuple_of(kit::to_u64, kit::to_u64))(object);
    std::vector<neural::GraphSageEdge> edges;
    edges.reserve(pairs.size());
    for (const auto& [source, target] : pairs) edges.emplace_back(source, target);
    return edges;
}

std::vector<neural::HeteroTypedEdge> to_typed_edges(kit::Borrowed object) {
    const auto triples = kit::list_of(rows::strict_tuple_of(kit::to_u64, kit::to_u64, kit::to_u64))(object);
    std::vector<neural::HeteroTypedEdge> edges;
    edges.reserve(triples.size());
    for (const auto& [source, target, relation] : triples) edges.push_back({source, target, relation});
    return edges;
}

// The middle element is the relation here, whereas in to_typed_edges it is the target: (0, 2, 1)
// means source type 0, relation 2, target type 1.
std::vector<neural::EdgeTypeTriple> to_edge_type_triples(kit::Borrowed object) {
    const auto items = kit::list_of(rows::strict_tuple_of(kit::to_u64, kit::to_u64, kit::to_u64))(object);
    std::vector<neural::EdgeTypeTriple> triples;
    triples.reserve(items.size());
    for (const auto& [source_type, relation, target_type] : items) {
        triples.push_back({source_type, relation, target_type});
    }
    return triples;
}

// PyList_SET_ITEM takes over each tuple's reference, so release() passes it on without adding a
// second count.
kit::Owned edge_type_triples_to_py(const std::vector<neural::EdgeTypeTriple>& triples) {
    kit::Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(triples.size())));
    for (std::size_t index = 0; index < triples.size(); ++index) {
        const neural::EdgeTypeTriple& triple = triples[index];
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index),
                        kit::to_py_tuple(triple.source_type, triple.relation, triple.target_type).release());
    }
    return list;
}

neural::FloatRowList to_f32_rows(kit::Borrowed object) { return kit::list_of(kit::list_of(to_f32))(object); }

kit::Owned floats_to_py(const std::vector<float>& values) {
    kit::Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t index = 0; index < values.size(); ++index) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), f32_to_py(values[index]).release());
    }
    return list;
}

// Builds one inner list per row with floats_to_py, so rows of different lengths keep their own
// lengths.
kit::Owned float_rows_to_py(const neural::FloatRowList& rows) {
    kit::Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t row = 0; row < rows.size(); ++row) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(row), floats_to_py(rows[row]).release());
    }
    return list;
}

}  // namespace ferrolinde::py::graph_encoders
