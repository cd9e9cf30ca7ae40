// The standalone graph regressors: StandaloneNode2VecRegressor and the GraphSAGE, relation-typed
// GraphSAGE and HinSAGE regressors, one class body written once over the encoder family. Each
// object holds one native regressor; fitting, prediction and the artifact files run without the
// interpreter lock on native copies of the arguments, and a fit installs its result only after the
// section returned. The `backend` argument serves both stages:
// the GraphSAGE-family encoder's selection (None: the accelerator's choice) and the booster's
// backend text (None: "cpu"), which the property reports.

#include <string>
#include <utility>
#include <vector>

#include "neural/standalone/graphsage_regressor.hpp"
#include "neural/standalone/node2vec_regressor.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/graph_encoder_arguments.hpp"
#include "py/neural/standalone_arguments.hpp"
#include "py/neural/standalone_artifact_methods.hpp"
#include "py/neural/standalone_classes.hpp"

namespace ferrolinde::py::standalone {

namespace {

using kit::Call;
using kit::Owned;
using neural::GraphSageFamilyRegressor;
using neural::StandaloneNode2VecRegressor;

// The graph regressors read the booster's rate under this name instead of "learning_rate".
constexpr std::string_view kBoosterLearningRate = "booster_learning_rate";

// ---- StandaloneNode2VecRegressor ----------------------------------------------------------------

StandaloneNode2VecRegressor make_node2vec_regressor(Call& call) {
    // No backend is selected here; the booster's backend text comes through booster_arguments.
    neural::NarrowedSettings narrowed;
    neural::Node2VecConfig config = graph_encoders::node2vec_settings(call, narrowed);
    neural::StandaloneBoosterConfig booster = booster_arguments(call, kBoosterLearningRate);
    return StandaloneNode2VecRegressor::create(config, std::move(booster), narrowed);
}

// Arguments are read in signature order: node_count, edges, row_nodes, y, then row_targets and
// dense inside regression_rows, and edge_weights last.
Owned node2vec_fit(StandaloneNode2VecRegressor& self, Call& call) {
    const std::uint64_t node_count = call.get("node_count", kit::to_u64);
    const auto edges = call.get("edges", graph_encoders::to_graph_edges);
    auto row_nodes = call.get("row_nodes", to_u64_list);
    const auto target = call.get("y", kit::to_f64_list);
    // row_nodes is moved into the rows record, so only rows is used after this point.
    const auto rows = regression_rows(call, std::move(row_nodes));
    const auto edge_weights = call.get("edge_weights", kit::optional(kit::list_of(graph_encoders::to_f32)));
    // Every converted argument is captured by reference and stays alive until the fit returns.
    kit::fit_then_install(
        self, [&](StandaloneNode2VecRegressor& next) { next.fit(node_count, edges, edge_weights, rows, target); });
    return Owned::none();
}

// Prediction needs only the rows, because the embeddings come from the fitted model.
Owned node2vec_predict(const StandaloneNode2VecRegressor& self, Call& call) {
    auto row_nodes = call.get("row_nodes", to_u64_list);
    const auto rows = regression_rows(call, std::move(row_nodes));
    return kit::to_py(kit::without_gil([&] { return self.predict(rows); }));
}

// Reports the booster's backend text, for example "cpu" when backend was None.
Owned node2vec_backend(const StandaloneNode2VecRegressor& self) { return kit::to_py(self.booster_config().backend); }

// ---- The GraphSAGE-family regressors ------------------------------------------------------------

template <class Family>
GraphSageFamilyRegressor<Family> make_regressor(Call& call) {
    // The schema is read first, then the encoder settings, then the booster settings, then the
    // backend.
    auto schema = schema_arguments<Family>(call);
    neural::NarrowedSettings narrowed;
    auto config = encoder_arguments<Family>(call, narrowed);
    neural::StandaloneBoosterConfig booster = booster_arguments(call, kBoosterLearningRate);
    // booster_arguments has already read this same backend parameter as the booster's text. This
    // second read feeds only the encoder's selection.
    const auto backend = call.get("backend", kit::to_optional_str);
    // Uses the GraphSAGE selection instead of the link-predictor one, which covers pair scoring.
    config.backend = graph_encoders::select_graphsage_backend(backend);
    return GraphSageFamilyRegressor<Family>::create(std::move(config), std::move(schema), std::move(booster),
                                                    narrowed);
}

template <class Family>
Owned fit(GraphSageFamilyRegressor<Family>& self, Call& call) {
    // Arguments are read in signature order: features, then the family's graph data, then
    // row_nodes, y, row_targets and dense.
    const auto features = call.get("node_features", graph_encoders::to_f32_rows);
    auto graph = graph_arguments<Family>(call);
    auto row_nodes = call.get("row_nodes", to_u64_list);
    const auto target = call.get("y", kit::to_f64_list);
    const auto rows = regression_rows(call, std::move(row_nodes));
    // The graph is moved into fit, while features, rows and target are captured by reference.
    kit::fit_then_install(
        self, [&](GraphSageFamilyRegressor<Family>& next) { next.fit(features, std::move(graph), rows, target); });
    return Owned::none();
}

template <class Family>
Owned predict(const GraphSageFamilyRegressor<Family>& self, Call& call) {
    // Prediction reads features before the rows, matching the "node_features, row_nodes, ..."
    // signature.
    const auto features = call.get("node_features", graph_encoders::to_f32_rows);
    auto row_nodes = call.get("row_nodes", to_u64_list);
    const auto rows = regression_rows(call, std::move(row_nodes));
    return kit::to_py(kit::without_gil([&] { return self.predict(features, rows); }));
}

// Reports the booster's text, not the encoder's selection, so the two can differ when backend was
// None.
template <class Family>
Owned backend(const GraphSageFamilyRegressor<Family>& self) {
    return kit::to_py(self.booster_config().backend);
}

// Builds the same class body for any family. fit_parameters must follow the order fit reads its
// arguments.
template <class Family>
kit::ClassBuilder<GraphSageFamilyRegressor<Family>> regressor_class(std::string name, const char* fit_parameters) {
    return kit::ClassBuilder<GraphSageFamilyRegressor<Family>>(std::move(name))
        .template constructor<make_regressor<Family>>()
        .template method<fit<Family>>("fit", fit_parameters)
        .template method<predict<Family>>("predict", "node_features, row_nodes, row_targets=None, dense=None")
        .template method<save_artifact_json<GraphSageFamilyRegressor<Family>>>("save_artifact_json", "path")
        .template class_method<load_artifact_json<GraphSageFamilyRegressor<Family>>>("load_artifact_json", "path")
        .template getter<backend<Family>>("backend");
}

}  // namespace

// The Node2Vec regressor's fit takes edge_weights last, after the row arguments.
void add_graph_regressor_classes(kit::ModuleBuilder& module) {
    module.add_class(
        kit::ClassBuilder<StandaloneNode2VecRegressor>("StandaloneNode2VecRegressor")
            .constructor<make_node2vec_regressor>()
            .method<node2vec_fit>("fit", "node_count, edges, row_nodes, y, row_targets=None, dense=None, edge_weights=None")
            .method<node2vec_predict>("predict", "row_nodes, row_targets=None, dense=None")
            .method<save_artifact_json<StandaloneNode2VecRegressor>>("save_artifact_json", "path")
            .class_method<load_artifact_json<StandaloneNode2VecRegressor>>("load_artifact_json", "path")
            .getter<node2vec_backend>("backend"));
    // The homogeneous and relation-typed regressors share one fit signature.
    module.add_class(regressor_class<neural::HomogeneousFamily>(
        "StandaloneGraphSageRegressor", "node_features, edges, row_nodes, y, row_targets=None, dense=None"));
    module.add_class(regressor_class<neural::HeteroFamily>(
        "StandaloneHeteroGraphSageRegressor", "node_features, edges, row_nodes, y, row_targets=None, dense=None"));
    // Only HinSAGE adds node_types, placed before edges.
    module.add_class(regressor_class<neural::HinSageFamily>(
        "StandaloneHinSageRegressor",
        "node_features, node_types, edges, row_nodes, y, row_targets=None, dense=None"));
}

}  // namespace ferrolinde::py::standalone
