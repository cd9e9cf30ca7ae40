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

namespace ferrolinde::py {

namespace {

using graph_encoders::f32_to_py;
using graph_encoders::float_rows_to_py;
using graph_encoders::to_f32_rows;
using graph_encoders::to_graph_edges;
using kit::Borrowed;
using kit::Call;
using kit::Owned;

struct GraphSageEncoderObject {
    neural::GraphSageConfig settings;  // fixed when the object is made
    neural::GraphSageEncoder encoder;
};

float to_f32(Borrowed object) { return static_cast<float>(kit::to_f64(object)); }

GraphSageEncoderObject make_encoder(Call& call) {
    const std::uint64_t input_dim = call.get("input_dim", kit::to_u64);
    auto hidden_dims = call.get("hidden_dims", kit::optional(kit::list_of(kit::to_u64)));
    neural::GraphSageConfig settings;
    settings.hidden_dims = hidden_dims.value_or(std::vector<std::uint64_t>{16});
    settings.epochs = call.get("epochs", kit::to_u64);
    settings.learning_rate = call.get("learning_rate", to_f32);
    settings.negative_samples = call.get("negative_samples", kit::to_u64);
    settings.seed = call.get("seed", kit::to_u64);
    settings.add_self_loop = call.get("add_self_loop", kit::to_bool);
    settings.l2_regularization = call.get("l2_regularization", to_f32);
    const auto backend = call.get("backend", kit::to_optional_str);
    settings.backend = graph_encoders::select_graphsage_backend(backend);
    neural::GraphSageEncoder encoder = neural::GraphSageEncoder::create(settings, input_dim);
    return GraphSageEncoderObject{std::move(settings), std::move(encoder)};
}

Owned fit(GraphSageEncoderObject& self, Call& call) {
    const std::uint64_t node_count = call.get("node_count", kit::to_u64);
    auto edges = call.get("edges", to_graph_edges);
    const auto features = call.get("node_features", to_f32_rows);
    auto [encoder, embeddings] = kit::without_gil([&] {
        const auto graph = neural::GraphSageGraph::create(node_count, std::move(edges));
        auto fresh = neural::GraphSageEncoder::create(self.settings, self.encoder.input_dim());
        auto rows = fresh.fit(graph, features);
        return std::pair(std::move(fresh), std::move(rows));
    });
    self.encoder = std::move(encoder);
    return float_rows_to_py(embeddings);
}

Owned encode(const GraphSageEncoderObject& self, Call& call) {
    const auto features = call.get("node_features", to_f32_rows);
    return float_rows_to_py(kit::without_gil([&] { return self.encoder.encode(features); }));
}

Owned encode_graph(const GraphSageEncoderObject& self, Call& call) {
    const std::uint64_t node_count = call.get("node_count", kit::to_u64);
    auto edges = call.get("edges", to_graph_edges);
    const auto features = call.get("node_features", to_f32_rows);
    return float_rows_to_py(kit::without_gil([&] {
        const auto graph = neural::GraphSageGraph::create(node_count, std::move(edges));
        return self.encoder.encode_graph(graph, features);
    }));
}

Owned loss_curve(const GraphSageEncoderObject& self) { return graph_encoders::floats_to_py(self.encoder.loss_curve()); }

Owned to_artifact_json(const GraphSageEncoderObject& self) {
    return kit::to_py(kit::without_gil([&] { return self.encoder.to_artifact_json(); }));
}

Owned save_artifact_json(const GraphSageEncoderObject& self, Call& call) {
    const std::string path = call.get("path", kit::to_str);
    kit::without_gil([&] { self.encoder.save_artifact_file(path); });
    return Owned::none();
}

Owned load_artifact_json(Call& call) {
    const std::string path = call.get("path", kit::to_str);
    auto encoder = kit::without_gil([&] { return neural::GraphSageEncoder::load_artifact_file(path); });
    neural::GraphSageConfig settings = encoder.config();
    return kit::wrap(GraphSageEncoderObject{std::move(settings), std::move(encoder)});
}

Owned input_dim(const GraphSageEncoderObject& self) { return kit::to_py(self.encoder.input_dim()); }
Owned output_dim(const GraphSageEncoderObject& self) { return kit::to_py(self.encoder.output_dim()); }
Owned is_fitted(const GraphSageEncoderObject& self) { return kit::to_py(!self.encoder.loss_curve().empty()); }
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
    module.add_class(kit::ClassBuilder<GraphSageEncoderObject>("GraphSageEncoder")
                         .constructor<make_encoder>()
                         .method<fit>("fit", "node_count, edges, node_features")
                         .method<encode>("encode", "node_features")
                         .method<encode_graph>("encode_graph", "node_count, edges, node_features")
                         .method<loss_curve>("loss_curve")
                         .method<to_artifact_json>("to_artifact_json")
                         .method<save_artifact_json>("save_artifact_json", "path")
                         .class_method<load_artifact_json>("load_artifact_json", "path")
                         .getter<input_dim>("input_dim")
                         .getter<output_dim>("output_dim")
                         .getter<is_fitted>("is_fitted")
                         .getter<hidden_dims>("hidden_dims")
                         .getter<config_epochs>("config_epochs")
                         .getter<config_learning_rate>("config_learning_rate")
                         .getter<config_negative_samples>("config_negative_samples")
                         .getter<config_seed>("config_seed")
                         .getter<config_add_self_loop>("config_add_self_loop")
                         .getter<config_l2_regularization>("config_l2_regularization"));
    graph_encoders::add_hetero_graphsage_encoder_class(module);
    graph_encoders::add_hinsage_encoder_class(module);
}

}  // namespace ferrolinde::py
