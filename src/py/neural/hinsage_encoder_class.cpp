// HinSageEncoder: HinSAGE over a heterogeneous information network whose nodes carry types and
// whose relations are fixed by edge type triples. The object keeps its settings, its node type
// count and its triples beside the native encoder; every graph is validated against them, and
// every fit trains a fresh encoder from them and swaps it in only when training succeeded.
// `link_embeddings` builds link-prediction pair features from embedding rows and reads nothing
// of the object. Heavy work runs without the interpreter lock, on native copies of the arguments.

#include <string>
#include <utility>
#include <vector>

#include "neural/graphsage/hinsage_encoder.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/module_builder.hpp"
#include "py/neural/graph_encoder_arguments.hpp"
#include "py/neural/graph_encoder_classes.hpp"
#include "py/neural/graph_encoder_methods.hpp"

namespace ferrolinde::py::graph_encoders {

namespace {

using kit::Call;
using kit::Owned;

struct HinSageEncoderObject {
    neural::HinSageConfig settings;                       // fixed when the object is made
    std::vector<neural::EdgeTypeTriple> edge_type_triples;  // the schema; its length is the relation count
    neural::HinSageEncoder encoder;
    std::uint64_t node_type_count = 0;

    // The graph arguments: the node types and the typed edges.
    using GraphArguments = std::pair<std::vector<std::uint64_t>, std::vector<neural::HeteroTypedEdge>>;

    static GraphArguments graph_arguments(Call& call) {
        auto node_types = call.get("node_types", kit::list_of(kit::to_u64));
        return {std::move(node_types), call.get("edges", to_typed_edges)};
    }
    // The typed graph of the caller's node types and edges under the object's schema.
    neural::HinSageGraph graph(GraphArguments arguments) const {
        return neural::HinSageGraph::create(std::move(arguments.first), node_type_count, edge_type_triples.size(),
                                            edge_type_triples, std::move(arguments.second));
    }
    // The node count is the length of the node types, so the graph is never larger than the input.
    neural::FloatRowList fit_on_graph(neural::HinSageEncoder& fresh, GraphArguments arguments,
                                      const neural::FloatRowList& features) const {
        return fresh.fit(graph(std::move(arguments)), features);
    }
    neural::FloatRowList encode_on_graph(GraphArguments arguments, const neural::FloatRowList& features) const {
        return encoder.encode_graph(graph(std::move(arguments)), features);
    }
    neural::HinSageEncoder fresh_encoder() const {
        return neural::HinSageEncoder::create(settings, encoder.input_dim(), node_type_count, edge_type_triples);
    }
};

HinSageEncoderObject make_encoder(Call& call) {
    const std::uint64_t input_dim = call.get("input_dim", kit::to_u64);
    const std::uint64_t node_type_count = call.get("node_type_count", kit::to_u64);
    auto triples = call.get("edge_type_triples", to_edge_type_triples);
    neural::NarrowedSettings narrowed;
    auto settings = encoder_settings<neural::HinSageConfig>(call, narrowed);
    settings.backend = select_graphsage_backend(call.get("backend", kit::to_optional_str));
    auto encoder = neural::HinSageEncoder::create(settings, input_dim, node_type_count, triples, narrowed);
    return HinSageEncoderObject{std::move(settings), std::move(triples), std::move(encoder), node_type_count};
}

Owned link_embeddings(const HinSageEncoderObject&, Call& call) {
    const auto embeddings = call.get("embeddings", to_f32_rows);
    const auto pairs = call.get("pairs", to_graph_edges);
    return float_rows_to_py(
        kit::without_gil([&] { return neural::HinSageEncoder::link_embeddings(embeddings, pairs); }));
}

Owned load_artifact_json(Call& call) {
    const std::string path = call.get("path", kit::to_str);
    auto encoder = kit::without_gil([&] { return neural::HinSageEncoder::load_artifact_file(path); });
    neural::HinSageConfig settings = encoder.config();
    std::vector<neural::EdgeTypeTriple> triples = encoder.edge_type_triples();
    const std::uint64_t node_type_count = encoder.node_type_count();
    return kit::wrap(
        HinSageEncoderObject{std::move(settings), std::move(triples), std::move(encoder), node_type_count});
}

Owned relation_count(const HinSageEncoderObject& self) {
    return kit::to_py(static_cast<std::uint64_t>(self.edge_type_triples.size()));
}
Owned node_type_count(const HinSageEncoderObject& self) { return kit::to_py(self.node_type_count); }
Owned edge_type_triples(const HinSageEncoderObject& self) { return edge_type_triples_to_py(self.edge_type_triples); }
Owned neighbor_samples(const HinSageEncoderObject& self) { return kit::to_py(self.settings.neighbor_samples); }

}  // namespace

void add_hinsage_encoder_class(kit::ModuleBuilder& module) {
    using Object = HinSageEncoderObject;
    kit::ClassBuilder<Object> builder("HinSageEncoder");
    builder
        .constructor<make_encoder>()
        .method<fit<Object>>("fit", "node_types, edges, node_features")
        .method<encode<Object>>("encode", "node_features")
        .method<encode_graph<Object>>("encode_graph", "node_types, edges, node_features")
        .method<link_embeddings>("link_embeddings", "embeddings, pairs");
    add_common_members<load_artifact_json>(builder)
        .getter<relation_count>("relation_count")
        .getter<node_type_count>("node_type_count")
        .getter<edge_type_triples>("edge_type_triples")
        .getter<neighbor_samples>("neighbor_samples");
    module.add_class(builder);
}

}  // namespace ferrolinde::py::graph_encoders
