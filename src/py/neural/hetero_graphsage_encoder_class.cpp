// HeteroGraphSageEncoder: GraphSAGE over a graph whose edges carry a relation id, with neighbour
// weights per relation. Like GraphSageEncoder, the object keeps its settings and its relation
// count beside the native encoder; every fit trains a fresh encoder from them and swaps it in only
// when training succeeded. Training, encoding and the artifact files run without the interpreter
// lock, on native copies of the arguments.

#include <string>
#include <utility>
#include <vector>

#include "neural/graphsage/hetero_graphsage_encoder.hpp"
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

struct HeteroEncoderObject {
    neural::HeteroGraphSageConfig settings;  // fixed when the object is made
    neural::HeteroGraphSageEncoder encoder;
    std::uint64_t relation_count = 0;  // every graph given to the object is built with it

    // The graph arguments: the node count and the typed edges.
    using GraphArguments = std::pair<std::uint64_t, std::vector<neural::HeteroTypedEdge>>;

    static GraphArguments graph_arguments(Call& call) {
        const std::uint64_t node_count = call.get("node_count", kit::to_u64);
        return {node_count, call.get("edges", to_typed_edges)};
    }
    // The node count is checked against the feature rows before the graph is built.
    neural::FloatRowList fit_on_graph(neural::HeteroGraphSageEncoder& fresh, GraphArguments arguments,
                                      const neural::FloatRowList& features) const {
        return fresh.fit(arguments.first, std::move(arguments.second), features);
    }
    neural::FloatRowList encode_on_graph(GraphArguments arguments, const neural::FloatRowList& features) const {
        return encoder.encode_graph(arguments.first, std::move(arguments.second), features);
    }
    neural::HeteroGraphSageEncoder fresh_encoder() const {
        return neural::HeteroGraphSageEncoder::create(settings, encoder.input_dim(), relation_count);
    }
};

HeteroEncoderObject make_encoder(Call& call) {
    const std::uint64_t input_dim = call.get("input_dim", kit::to_u64);
    const std::uint64_t relation_count = call.get("relation_count", kit::to_u64);
    neural::NarrowedSettings narrowed;
    auto settings = encoder_settings<neural::HeteroGraphSageConfig>(call, narrowed);
    settings.backend = select_graphsage_backend(call.get("backend", kit::to_optional_str));
    auto encoder = neural::HeteroGraphSageEncoder::create(settings, input_dim, relation_count, narrowed);
    return HeteroEncoderObject{std::move(settings), std::move(encoder), relation_count};
}

Owned load_artifact_json(Call& call) {
    const std::string path = call.get("path", kit::to_str);
    auto encoder = kit::without_gil([&] { return neural::HeteroGraphSageEncoder::load_artifact_file(path); });
    neural::HeteroGraphSageConfig settings = encoder.config();
    const std::uint64_t relation_count = encoder.relation_count();
    return kit::wrap(HeteroEncoderObject{std::move(settings), std::move(encoder), relation_count});
}

Owned relation_count(const HeteroEncoderObject& self) { return kit::to_py(self.relation_count); }

}  // namespace

void add_hetero_graphsage_encoder_class(kit::ModuleBuilder& module) {
    using Object = HeteroEncoderObject;
    kit::ClassBuilder<Object> builder("HeteroGraphSageEncoder");
    builder
        .constructor<make_encoder>()
        .method<fit<Object>>("fit", "node_count, edges, node_features")
        .method<encode<Object>>("encode", "node_features")
        .method<encode_graph<Object>>("encode_graph", "node_count, edges, node_features");
    add_common_members<load_artifact_json>(builder)
        .getter<relation_count>("relation_count");
    module.add_class(builder);
}

}  // namespace ferrolinde::py::graph_encoders
