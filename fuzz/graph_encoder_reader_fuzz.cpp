// Feeds arbitrary bytes to the GraphSAGE-family encoder artifact readers (homogeneous, relation-
// typed, HinSAGE). Only the neural library's errors may come out. An encoder that loads must embed
// a small graph of its own shape without reading outside its weights, and must write and read back
// to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "neural/graphsage/graphsage_encoder.hpp"
#include "neural/graphsage/hetero_graphsage_encoder.hpp"
#include "neural/graphsage/hinsage_encoder.hpp"
#include "neural/neural_error.hpp"
#include "fuzz_support.hpp"

namespace neural = ferrolinde::neural;

namespace {

// Feature rows wider than this, or graphs of more relations, are not built: a layerless model may
// declare any input width and relation count.
constexpr std::uint64_t kWidestRows = 4096;

using ferrolinde::harness::require;

constexpr ferrolinde::harness::Tolerating<neural::NeuralError> tolerate_neural_errors{};

neural::FloatRowList rows_of(std::uint64_t width) { return neural::FloatRowList(3, std::vector<float>(width, 0.5F)); }

template <class Encoder>
void check_round_trip(const Encoder& encoder) {
    const std::string text = encoder.to_artifact_json();
    require(Encoder::from_artifact_json(text).to_artifact_json() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate_neural_errors([&] {
        const auto encoder = neural::GraphSageEncoder::from_artifact_json(text);
        check_round_trip(encoder);
        if (encoder.input_dim() > kWidestRows) return;
        const auto graph = neural::GraphSageGraph::create(3, {{0, 1}, {1, 2}, {2, 2}});
        require(encoder.encode_graph(graph, rows_of(encoder.input_dim())).size() == 3);
    });
    tolerate_neural_errors([&] {
        const auto encoder = neural::HeteroGraphSageEncoder::from_artifact_json(text);
        check_round_trip(encoder);
        if (encoder.input_dim() > kWidestRows || encoder.relation_count() > kWidestRows) return;
        const std::uint64_t last = encoder.relation_count() - 1;
        const auto graph = neural::HeteroGraphSageGraph::create(3, encoder.relation_count(),
                                                               {{0, 1, 0}, {1, 2, last}, {2, 2, last}});
        require(encoder.encode_graph(graph, rows_of(encoder.input_dim())).size() == 3);
        require(encoder.encode(rows_of(encoder.input_dim())).size() == 3);
    });
    tolerate_neural_errors([&] {
        const auto encoder = neural::HinSageEncoder::from_artifact_json(text);
        check_round_trip(encoder);
        if (encoder.input_dim() > kWidestRows) return;
        const auto& triples = encoder.edge_type_triples();
        // Node 0 of the first triple's source type, nodes 1 and 2 of its target type.
        const std::vector<std::uint64_t> types = {triples[0].source_type, triples[0].target_type,
                                                  triples[0].target_type};
        const auto graph = neural::HinSageGraph::create(types, encoder.node_type_count(), encoder.relation_count(),
                                                        triples, {{0, 1, 0}, {0, 2, 0}});
        require(encoder.encode_graph(graph, rows_of(encoder.input_dim())).size() == 3);
    });
    return 0;
}
