// The standalone link predictors: StandaloneNode2VecLinkPredictor and the GraphSAGE, relation-typed
// GraphSAGE and HinSAGE predictors, one class body written once over the encoder family. Each
// object holds one native predictor; fitting, scoring and the artifact files run without the
// interpreter lock on native copies of the arguments, and a fit installs its result only after
// the section returned.

#include <string>
#include <utility>
#include <vector>

#include "neural/standalone/graphsage_link_predictor.hpp"
#include "neural/standalone/node2vec_link_predictor.hpp"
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
using neural::GraphSageFamilyLinkPredictor;
using neural::StandaloneNode2VecLinkPredictor;

// ---- StandaloneNode2VecLinkPredictor ------------------------------------------------------------

StandaloneNode2VecLinkPredictor make_node2vec_predictor(Call& call) {
    // Collects the settings that were given beyond single precision, so create can record them.
    neural::NarrowedSettings narrowed;
    neural::Node2VecConfig config = graph_encoders::node2vec_settings(call, narrowed);
    // The backend text is passed to create unchanged, and the predictor makes its own selection
    // from it. The getter reports backend().selected.
    const auto backend = call.get("backend", kit::to_optional_str);
    return StandaloneNode2VecLinkPredictor::create(config, backend, narrowed);
}

// node_count, edges and edge_weights are converted while the interpreter lock is held. The lambda
// captures them by reference, which is valid because they outlive the fit call.
Owned node2vec_fit(StandaloneNode2VecLinkPredictor& self, Call& call) {
    const std::uint64_t node_count = call.get("node_count", kit::to_u64);
    const auto edges = call.get("edges", graph_encoders::to_graph_edges);
    // None leaves the weights absent; otherwise every weight is converted to a float.
    const auto edge_weights = call.get("edge_weights", kit::optional(kit::list_of(graph_encoders::to_f32)));
    kit::fit_then_install(
        self, [&](StandaloneNode2VecLinkPredictor& next) { next.fit(node_count, edges, edge_weights); });
    return Owned::none();
}

// The pairs are converted while the lock is held, and only the scoring runs without it.
Owned node2vec_predict_scores(const StandaloneNode2VecLinkPredictor& self, Call& call) {
    const auto pairs = call.get("pairs", to_node_pairs);
    return kit::to_py(kit::without_gil([&] { return self.predict_scores(pairs); }));
}

// Reports the name of the selected backend, not the text the caller passed.
Owned node2vec_backend(const StandaloneNode2VecLinkPredictor& self) { return kit::to_py(self.backend().selected); }

// ---- The GraphSAGE-family predictors ------------------------------------------------------------

template <class Family>
GraphSageFamilyLinkPredictor<Family> make_predictor(Call& call) {
    // The schema is read first, then the encoder settings, then the backend. A constructor call
    // therefore reports its first bad argument in that order.
    auto schema = schema_arguments<Family>(call);
    neural::NarrowedSettings narrowed;
    auto config = encoder_arguments<Family>(call, narrowed);
    const auto backend = call.get("backend", kit::to_optional_str);
    // Unlike the Node2Vec predictor, the selection is made here, covering dense, the two CSR
    // diffusions and pair scoring.
    config.backend = select_link_predictor_backend(backend);
    return GraphSageFamilyLinkPredictor<Family>::create(std::move(config), std::move(schema), narrowed);
}

template <class Family>
Owned fit(GraphSageFamilyLinkPredictor<Family>& self, Call& call) {
    // Features are converted before the graph arguments, so for HinSAGE the order is
    // node_features, node_types, edges.
    const auto features = call.get("node_features", graph_encoders::to_f32_rows);
    auto graph = graph_arguments<Family>(call);
    // The graph data is moved into fit, so it cannot be used after this call.
    kit::fit_then_install(
        self, [&](GraphSageFamilyLinkPredictor<Family>& next) { next.fit(features, std::move(graph)); });
    return Owned::none();
}

template <class Family>
Owned predict_scores(const GraphSageFamilyLinkPredictor<Family>& self, Call& call) {
    // Scoring takes the node features again rather than reusing those from the fit.
    const auto features = call.get("node_features", graph_encoders::to_f32_rows);
    const auto pairs = call.get("pairs", to_node_pairs);
    return kit::to_py(kit::without_gil([&] { return self.predict_scores(features, pairs); }));
}

template <class Family>
Owned backend(const GraphSageFamilyLinkPredictor<Family>& self) {
    // Reports the selection stored in the encoder config at construction.
    return kit::to_py(self.config().backend.selected);
}

// Builds the same class body for any family. fit_parameters must list the parameter names in the
// order fit reads them.
template <class Family>
kit::ClassBuilder<GraphSageFamilyLinkPredictor<Family>> predictor_class(std::string name, const char* fit_parameters) {
    return kit::ClassBuilder<GraphSageFamilyLinkPredictor<Family>>(std::move(name))
        .template constructor<make_predictor<Family>>()
        .template method<fit<Family>>("fit", fit_parameters)
        .template method<predict_scores<Family>>("predict_scores", "node_features, pairs")
        .template method<save_artifact_json<GraphSageFamilyLinkPredictor<Family>>>("save_artifact_json", "path")
        .template class_method<load_artifact_json<GraphSageFamilyLinkPredictor<Family>>>("load_artifact_json", "path")
        .template getter<backend<Family>>("backend");
}

}  // namespace

// StandaloneNode2VecLinkPredictor has its own body, because its fit takes a node count and edge
// weights instead of features.
void add_link_predictor_classes(kit::ModuleBuilder& module) {
    using Node2VecPredictor = StandaloneNode2VecLinkPredictor;
    module.add_class(kit::ClassBuilder<Node2VecPredictor>("StandaloneNode2VecLinkPredictor")
                         .constructor<make_node2vec_predictor>()
                         .method<node2vec_fit>("fit", "node_count, edges, edge_weights=None")
                         .method<node2vec_predict_scores>("predict_scores", "pairs")
                         .method<save_artifact_json<Node2VecPredictor>>("save_artifact_json", "path")
                         .class_method<load_artifact_json<Node2VecPredictor>>("load_artifact_json", "path")
                         .getter<node2vec_backend>("backend"));
    // The homogeneous and relation-typed predictors share one fit signature.
    module.add_class(
        predictor_class<neural::HomogeneousFamily>("StandaloneGraphSageLinkPredictor", "node_features, edges"));
    module.add_class(
        predictor_class<neural::HeteroFamily>("StandaloneHeteroGraphSageLinkPredictor", "node_features, edges"));
    // Only the HinSAGE fit also takes node_types, placed before edges.
    module.add_class(predictor_class<neural::HinSageFamily>("StandaloneHinSageLinkPredictor",
                                                            "node_features, node_types, edges"));
}

}  // namespace ferrolinde::py::standalone
