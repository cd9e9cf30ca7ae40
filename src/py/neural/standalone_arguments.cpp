/*
 * Reads the call arguments of the standalone link predictors and regressors, with one schema and
 * one graph specialization for each encoder family, plus shared helpers. Each helper calls
 * call.get in the order it lists the parameters, so the caller's order of helper calls decides
 * which bad argument is reported first. The booster, regression-row and backend helpers are the
 * same for every family. The converters at the end are the reusable element forms the classes pass
 * to call.get.
 */
#include "py/neural/standalone_arguments.hpp"

#include <vector>

#include "py/neural/graph_encoder_arguments.hpp"

namespace ferrolinde::py::standalone {

using neural::HeteroFamily;
using neural::HinSageFamily;
using neural::HomogeneousFamily;

// A homogeneous graph needs only the input width.
template <>
HomogeneousFamily::Schema schema_arguments<HomogeneousFamily>(kit::Call& call) {
    return HomogeneousFamily::Schema{call.get("input_dim", kit::to_u64)};
}

// Reads input_dim before relation_count.
template <>
HeteroFamily::Schema schema_arguments<HeteroFamily>(kit::Call& call) {
    const std::uint64_t input_dim = call.get("input_dim", kit::to_u64);
    return HeteroFamily::Schema{input_dim, call.get("relation_count", kit::to_u64)};
}

// Reads input_dim, then node_type_count, then the edge-type triples.
template <>
HinSageFamily::Schema schema_arguments<HinSageFamily>(kit::Call& call) {
    const std::uint64_t input_dim = call.get("input_dim", kit::to_u64);
    const std::uint64_t node_type_count = call.get("node_type_count", kit::to_u64);
    return HinSageFamily::Schema{input_dim, node_type_count,
                                 call.get("edge_type_triples", graph_encoders::to_edge_type_triples)};
}

// Untyped (source, target) edges.
template <>
HomogeneousFamily::GraphData graph_arguments<HomogeneousFamily>(kit::Call& call) {
    return HomogeneousFamily::GraphData{call.get("edges", graph_encoders::to_graph_edges)};
}

// Relation-typed edges, read with the typed-edge converter.
template <>
HeteroFamily::GraphData graph_arguments<HeteroFamily>(kit::Call& call) {
    return HeteroFamily::GraphData{call.get("edges", graph_encoders::to_typed_edges)};
}

// node_types is read before edges, which matches the "node_features, node_types, edges" order of
// the HinSAGE fit signatures.
template <>
HinSageFamily::GraphData graph_arguments<HinSageFamily>(kit::Call& call) {
    std::vector<std::uint64_t> node_types = call.get("node_types", to_u64_list);
    return HinSageFamily::GraphData{std::move(node_types), call.get("edges", graph_encoders::to_typed_edges)};
}

// learning_rate_name lets one helper serve the embedding regressor's "learning_rate" and the graph
// regressors' "booster_learning_rate".
neural::StandaloneBoosterConfig booster_arguments(kit::Call& call, std::string_view learning_rate_name) {
    neural::StandaloneBoosterConfig config;
    config.n_estimators = call.get("n_estimators", kit::to_u64);
    config.learning_rate = call.get(learning_rate_name, kit::to_f64);
    config.max_depth = call.get("max_depth", kit::to_u64);
    config.min_samples_leaf = call.get("min_samples_leaf", kit::to_u64);
    config.min_gain = call.get("min_gain", kit::to_f64);
    // None becomes default_standalone_backend(). Any given text is stored without being checked
    // here.
    config.backend = call.get("backend", kit::to_optional_str).value_or(neural::default_standalone_backend());
    return config;
}

// The caller converts row_nodes first, so it can read y between row_nodes and these two
// parameters. The row nodes are then moved in.
neural::GraphRegressionRows regression_rows(kit::Call& call, std::vector<std::uint64_t> row_nodes) {
    neural::GraphRegressionRows rows;
    rows.row_nodes = std::move(row_nodes);
    rows.row_targets = call.get("row_targets", kit::optional(to_u64_list));
    rows.dense = call.get("dense", to_optional_dense);
    return rows;
}

// Makes one selection that must cover all four operations, rather than a separate choice for each.
accelerator::BackendSelection select_link_predictor_backend(const std::optional<std::string>& backend) {
    constexpr accelerator::AcceleratorOperation operations[] = {
        accelerator::AcceleratorOperation::Dense,
        accelerator::AcceleratorOperation::CsrDiffusion,
        accelerator::AcceleratorOperation::CsrDiffusionBackward,
        accelerator::AcceleratorOperation::PairScoring,
    };
    return accelerator::select_backend_for_operations(backend, operations);
}

// Node pairs use the same converter as untyped graph edges.
std::vector<neural::NodePair> to_node_pairs(kit::Borrowed object) { return graph_encoders::to_graph_edges(object); }

std::vector<std::uint64_t> to_u64_list(kit::Borrowed object) { return kit::list_of(kit::to_u64)(object); }

std::optional<neural::DenseRows> to_optional_dense(kit::Borrowed object) {
    return kit::optional(kit::to_f64_rows)(object);
}

}  // namespace ferrolinde::py::standalone
