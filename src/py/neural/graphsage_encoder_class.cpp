// GraphSageEncoder: the homogeneous GraphSAGE node encoder (the relation-typed classes register
// beside it, graph_encoder_classes.hpp). The object keeps the settings it was made with beside the
// native encoder; every fit trains a fresh encoder from those settings (so from the seeded
// weights) and swaps it in only when training succeeded. Training, encoding and the artifact files
// run without the interpreter lock, on native copies of the arguments.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "py/families.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/graph_encoder_arguments.hpp"
#include "py/neural/graph_encoder_classes.hpp"
#include "py/neural/graph_encoder_methods.hpp"

namespace ferrolinde::py {

namespace {

using graph_encoders::f32_to_py;
using graph_encoders::to_graph_edges;
using kit::Call;
using kit::Owned;

struct GraphSageEncoderObject {
    neural::GraphSageConfig settings;  // fixed when the object is made
    neural::GraphSageEncoder encoder;

    // The graph arguments: the node count and the edges.
    using GraphArguments = std::pair<std::uint64_t, std::vector<neural::GraphSageEdge>>;

    static GraphArguments graph_arguments(Call& call) {
        const std::uint64_t node_count = call.get("node_count", kit::to_u64);
        return {node_count, call.get("edges", to_graph_edges)};
    }
    // The node count is checked against the feature rows before the graph is built.
    neural::FloatRowList fit_on_graph(neural::GraphSageEncoder& fresh, GraphArguments arguments,
                                      const neural::FloatRowList& features) const {
        return fresh.fit(arguments.first, std::move(arguments.second), features);
    }
    neural::FloatRowList encode_on_graph(GraphArguments arguments, const neural::FloatRowList& features) const {
        return encoder.encode_graph(arguments.first, std::move(arguments.second), features);
    }
    neural::GraphSageEncoder fresh_encoder() const {
        return neural::GraphSageEncoder::create(settings, encoder.input_dim());
    }
};

GraphSageEncoderObject make_encoder(Call& call) {
    const std::uint64_t input_dim = call.get("input_dim", kit::to_u64);
    neural::NarrowedSettings narrowed;
    neural::GraphSageConfig settings = graph_encoders::encoder_settings<neural::GraphSageConfig>(call, narrowed);
    const auto backend = call.get("backend", kit::to_optional_str);
    settings.backend = graph_encoders::select_graphsage_backend(backend);
    neural::GraphSageEncoder encoder = neural::GraphSageEncoder::create(settings, input_dim, narrowed);
    return GraphSageEncoderObject{std::move(settings), std::move(encoder)};
}

Owned load_artifact_json(Call& call) {
    const std::string path = call.get("path", kit::to_str);
    auto encoder = kit::without_gil([&] { return neural::GraphSageEncoder::load_artifact_file(path); });
    neural::GraphSageConfig settings = encoder.config();
    return kit::wrap(GraphSageEncoderObject{std::move(settings), std::move(encoder)});
}

Owned hidden_dims(const GraphSageEncoderObject& self) { return kit::to_py(self.settings.hidden_dims); }
Owned config_epochs(const GraphSageEncoderObject& self) { return kit::to_py(self.settings.epochs); }
Owned config_learning_rate(const GraphSageEncoderObject& self) { return f32_to_py(self.settings.learning_rate); }
Owned config_negative_samples(const GraphSageEncoderObject& self) { return kit::to_py(self.settings.negative_samples); }
Owned config_seed(const GraphSageEncoderObject& self) { return kit::to_py(self.settings.seed); }
Owned config_add_self_loop(const GraphSageEncoderObject& self) { return kit::to_py(self.settings.add_self_loop); }
Owned config_l2_regularization(const GraphSageEncoderObject& self) {
    return f32_to_py(self.settings.l2_regularization);
}

}  // namespace

void register_graph_encoders(kit::ModuleBuilder& module) {
    using namespace graph_encoders;
    using Object = GraphSageEncoderObject;
    kit::ClassBuilder<Object> builder("GraphSageEncoder");
    builder
        .constructor<make_encoder>()
        .method<fit<Object>>("fit", "node_count, edges, node_features")
        .method<encode<Object>>("encode", "node_features")
        .method<encode_graph<Object>>("encode_graph", "node_count, edges, node_features");
    add_common_members<load_artifact_json>(builder)
        .getter<hidden_dims>("hidden_dims")
        .getter<config_epochs>("config_epochs")
        .getter<config_learning_rate>("config_learning_rate")
        .getter<config_negative_samples>("config_negative_samples")
        .getter<config_seed>("config_seed")
        .getter<config_add_self_loop>("config_add_self_loop")
        .getter<config_l2_regularization>("config_l2_regularization");
    module.add_class(builder);
    add_hetero_graphsage_encoder_class(module);
    add_hinsage_encoder_class(module);
}

}  // namespace ferrolinde::py
