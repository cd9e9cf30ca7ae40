/*
 * Implements the three encoder-family policies: creating an encoder from settings and schema,
 * building the graph an encode runs over, and checking that a rebuilt schema and graph data match
 * a rebuilt encoder. loaded_defect returns the first mismatch as text, or nullopt, rather than
 * throwing, so each caller can wrap it in its own state message. The homogeneous family checks
 * only input_dim. The hetero family adds the relation count and each edge's relation. HinSage adds
 * the node type count, the edge type triples and a trial graph build.
 */
#include "neural/standalone/graph_families.hpp"

#include <fmt/format.h>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// This shared input_dim test comes first in all three loaded_defect checks.
std::optional<std::string> input_dim_defect(std::uint64_t stored, std::uint64_t encoder) {
    if (stored == encoder) return std::nullopt;
    return fmt::format("input_dim {} does not match the encoder's input_dim {}", stored, encoder);
}

}  // namespace

GraphSageEncoder HomogeneousFamily::create_encoder(const Config& config, const Schema& schema,
                                                   const NarrowedSettings& narrowed) {
    return GraphSageEncoder::create(config, schema.input_dim, narrowed);
}

// The schema plays no part; the caller's node count fixes the graph size.
GraphSageGraph HomogeneousFamily::build_graph(const Schema&, std::uint64_t node_count, const GraphData& data) {
    return GraphSageGraph::create(node_count, data.edges);
}

std::optional<std::string> HomogeneousFamily::loaded_defect(const Schema& schema, const GraphData&,
                                                            const Encoder& encoder) {
    return input_dim_defect(schema.input_dim, encoder.input_dim());
}

HeteroGraphSageEncoder HeteroFamily::create_encoder(const Config& config, const Schema& schema,
                                                    const NarrowedSettings& narrowed) {
    return HeteroGraphSageEncoder::create(config, schema.input_dim, schema.relation_count, narrowed);
}

HeteroGraphSageGraph HeteroFamily::build_graph(const Schema& schema, std::uint64_t node_count, const GraphData& data) {
    return HeteroGraphSageGraph::create(node_count, schema.relation_count, data.edges);
}

std::optional<std::string> HeteroFamily::loaded_defect(const Schema& schema, const GraphData& data,
                                                       const Encoder& encoder) {
    if (auto defect = input_dim_defect(schema.input_dim, encoder.input_dim())) return defect;
    // Compared after input_dim, so an input_dim mismatch is the one reported when both differ.
    if (schema.relation_count != encoder.relation_count()) {
        return fmt::format("relation_count {} does not match the encoder's relation_count {}", schema.relation_count,
                           encoder.relation_count());
    }
    // The first edge in index order is reported. With relation_count 3, an edge with relation 3 is
    // refused.
    for (std::size_t index = 0; index < data.edges.size(); ++index) {
        if (data.edges[index].relation >= schema.relation_count) {
            return fmt::format("edge {} has relation id {}, beyond relation_count {}", index,
                               data.edges[index].relation, schema.relation_count);
        }
    }
    return std::nullopt;
}

HinSageEncoder HinSageFamily::create_encoder(const Config& config, const Schema& schema,
                                             const NarrowedSettings& narrowed) {
    return HinSageEncoder::create(config, schema.input_dim, schema.node_type_count, schema.edge_type_triples,
                                  narrowed);
}

// The node count argument goes unused, because the node types fix the node count.
HinSageGraph HinSageFamily::build_graph(const Schema& schema, std::uint64_t, const GraphData& data) {
    // The relation count passed is the number of triples, so triple r and relation r line up.
    return HinSageGraph::create(data.node_types, schema.node_type_count, schema.edge_type_triples.size(),
                                schema.edge_type_triples, data.edges);
}

std::optional<std::string> HinSageFamily::loaded_defect(const Schema& schema, const GraphData& data,
                                                        const Encoder& encoder) {
    if (auto defect = input_dim_defect(schema.input_dim, encoder.input_dim())) return defect;
    if (schema.node_type_count != encoder.node_type_count()) {
        return fmt::format("node_type_count {} does not match the encoder's node_type_count {}",
                           schema.node_type_count, encoder.node_type_count());
    }
    // Vector equality compares both order and contents.
    if (schema.edge_type_triples != encoder.edge_type_triples()) {
        return std::string("edge_type_triples do not match the encoder's edge_type_triples");
    }
    // A never-fitted model holds no graph; any other must hold one that validates.
    if (data.node_types.empty() && data.edges.empty()) return std::nullopt;
    try {
        // The built graph is thrown away; the build only reuses the graph's own validation. Only a
        // NeuralError is turned into defect text, and any other exception passes on.
        build_graph(schema, data.node_types.size(), data);
    } catch (const NeuralError& error) {
        return error.text();
    }
    return std::nullopt;
}

}  // namespace ferrolinde::neural
