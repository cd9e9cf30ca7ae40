// Node2VecEncoder: node embeddings from biased random walks over an edge list, without node
// features. The object keeps its settings beside the native encoder; every fit trains a fresh
// encoder from the seed on the backend chosen at construction (or stored in a loaded artifact)
// and swaps it in only when training succeeded. Training, encoding and the artifact files run
// without the interpreter lock.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "neural/node2vec/node2vec_encoder.hpp"
#include "py/families.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/neural/embedding_classes.hpp"
#include "py/neural/graph_encoder_arguments.hpp"

namespace ferrolinde::py {

namespace {

using graph_encoders::f32_to_py;
using graph_encoders::float_rows_to_py;
using graph_encoders::floats_to_py;
using graph_encoders::to_f32;
using graph_encoders::to_graph_edges;
using kit::Call;
using kit::Owned;

// The settings are kept so that fit can rebuild an untrained encoder from them; after a load they
// are the artifact's own config, so a refit retrains with the loaded settings.
struct Node2VecEncoderObject {
    neural::Node2VecConfig settings;  // fixed when the object is made
    neural::Node2VecEncoder encoder;
};

// The settings reader fills `narrowed`, which is handed to create only here; the fresh encoders
// that fit builds are created without it.
Node2VecEncoderObject make_encoder(Call& call) {
    neural::NarrowedSettings narrowed;
    neural::Node2VecConfig settings = graph_encoders::node2vec_settings(call, narrowed);
    // Unlike the GraphSAGE classes, the backend is read as a plain string, not an optional one.
    const std::string backend = call.get("backend", kit::to_str);
    neural::Node2VecEncoder encoder = neural::Node2VecEncoder::create(settings, backend, narrowed);
    return Node2VecEncoderObject{settings, std::move(encoder)};
}

// All arguments are converted to native values while the lock is held, and training then runs on
// those copies.
Owned fit(Node2VecEncoderObject& self, Call& call) {
    const std::uint64_t node_count = call.get("node_count", kit::to_u64);
    const auto edges = call.get("edges", to_graph_edges);
    // The edge weights are either None or a list of floats.
    const auto edge_weights = call.get("edge_weights", kit::optional(kit::list_of(to_f32)));
    // The fresh encoder reuses the backend the current encoder actually selected, not a newly
    // requested name, so a loaded artifact's backend carries over into the retrained encoder.
    neural::Node2VecEncoder fresh = neural::Node2VecEncoder::create(self.settings, self.encoder.backend().selected);
    auto embeddings = kit::without_gil([&] { return fresh.fit(node_count, edges, edge_weights); });
    // The swap comes after training returns, so if fit throws, the object keeps its previous
    // encoder unchanged.
    self.encoder = std::move(fresh);
    return float_rows_to_py(embeddings);
}

// Takes no graph or features and returns the current encoder's learned embedding rows.
Owned encode(const Node2VecEncoderObject& self) {
    return float_rows_to_py(kit::without_gil([&] { return self.encoder.encode(); }));
}

Owned loss_curve(const Node2VecEncoderObject& self) { return floats_to_py(self.encoder.loss_curve()); }

Owned to_artifact_json(const Node2VecEncoderObject& self) {
    return kit::to_py(kit::without_gil([&] { return self.encoder.to_artifact_json(); }));
}

// The path is copied into a std::string before the lock is released; the method returns None.
Owned save_artifact_json(const Node2VecEncoderObject& self, Call& call) {
    const std::string path = call.get("path", kit::to_str);
    kit::without_gil([&] { self.encoder.save_artifact_file(path); });
    return Owned::none();
}

// This is a class method that builds a new object, with its settings read back from the loaded
// encoder's config.
Owned load_artifact_json(Call& call) {
    const std::string path = call.get("path", kit::to_str);
    auto encoder = kit::without_gil([&] { return neural::Node2VecEncoder::load_artifact_file(path); });
    const neural::Node2VecConfig settings = encoder.config();
    return kit::wrap(Node2VecEncoderObject{settings, std::move(encoder)});
}

Owned output_dim(const Node2VecEncoderObject& self) { return kit::to_py(self.encoder.output_dim()); }
Owned node_count(const Node2VecEncoderObject& self) { return kit::to_py(self.encoder.node_count()); }
// The fitted flag comes from the encoder itself, not from whether its loss curve is empty.
Owned is_fitted(const Node2VecEncoderObject& self) { return kit::to_py(self.encoder.is_fitted()); }
// Reports the same `selected` backend value that fit passes when it rebuilds the encoder.
Owned backend(const Node2VecEncoderObject& self) { return kit::to_py(self.encoder.backend().selected); }
// The config getters read the settings stored in the object, not the encoder.
Owned config_seed(const Node2VecEncoderObject& self) { return kit::to_py(self.settings.seed); }
Owned config_epochs(const Node2VecEncoderObject& self) { return kit::to_py(self.settings.epochs); }
Owned config_learning_rate(const Node2VecEncoderObject& self) { return f32_to_py(self.settings.learning_rate); }
Owned config_negative_samples(const Node2VecEncoderObject& self) { return kit::to_py(self.settings.negative_samples); }
Owned config_p(const Node2VecEncoderObject& self) { return f32_to_py(self.settings.p); }
Owned config_q(const Node2VecEncoderObject& self) { return f32_to_py(self.settings.q); }

}  // namespace

// There is no input_dim getter, because this encoder takes no node features.
void register_node2vec_encoder(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<Node2VecEncoderObject>("Node2VecEncoder")
                         .constructor<make_encoder>()
                         .method<fit>("fit", "node_count, edges, edge_weights=None")
                         .method<encode>("encode")
                         .method<loss_curve>("loss_curve")
                         .method<to_artifact_json>("to_artifact_json")
                         .method<save_artifact_json>("save_artifact_json", "path")
                         .class_method<load_artifact_json>("load_artifact_json", "path")
                         .getter<output_dim>("output_dim")
                         .getter<node_count>("node_count")
                         .getter<is_fitted>("is_fitted")
                         .getter<backend>("backend")
                         .getter<config_seed>("config_seed")
                         .getter<config_epochs>("config_epochs")
                         .getter<config_learning_rate>("config_learning_rate")
                         .getter<config_negative_samples>("config_negative_samples")
                         .getter<config_p>("config_p")
                         .getter<config_q>("config_q"));
}

}  // namespace ferrolinde::py
