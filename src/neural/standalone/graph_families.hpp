#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "neural/artifact/standalone_link_records.hpp"
#include "neural/artifact/standalone_regressor_records.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "neural/graphsage/hetero_graphsage_encoder.hpp"
#include "neural/graphsage/hinsage_encoder.hpp"

// The three GraphSAGE-family encoders as the standalone link predictors and regressors use them:
// what a model fixes at construction besides the encoder settings (its schema), what a fit keeps
// of its graph for later predictions (its graph data), how the encoder and the graph are built
// from those, and how both travel in the artifacts. The models are written once over these.
namespace ferrolinde::neural {

struct HomogeneousFamily {
    using Config = GraphSageConfig;
    using Encoder = GraphSageEncoder;
    using Graph = GraphSageGraph;
    using LinkArtifact = GraphSageLinkPredictorArtifact;
    using RegressorArtifact = GraphSageRegressorArtifact;

    struct Schema {
        std::uint64_t input_dim = 0;
    };
    struct GraphData {
        std::vector<GraphSageEdge> edges;
    };

    static constexpr std::string_view encoder_name = "GraphSageEncoder";
    static constexpr std::string_view link_type = kGraphSageLinkPredictorType;
    static constexpr std::string_view regressor_type = kGraphSageRegressorType;

    static Encoder create_encoder(const Config& config, const Schema& schema, const NarrowedSettings& narrowed = {});
    // The graph of the edges over `node_count` nodes (the number of feature rows).
    static Graph build_graph(const Schema& schema, std::uint64_t node_count, const GraphData& data);
    // What keeps a rebuilt schema and graph data from going with the rebuilt encoder, if anything.
    static std::optional<std::string> loaded_defect(const Schema& schema, const GraphData& data, const Encoder& encoder);

    template <class A>
    static void store(A& artifact, const Schema& schema, const GraphData& data) {
        artifact.input_dim = schema.input_dim;
        artifact.edges = data.edges;
    }
    template <class A>
    static Schema schema_of(const A& artifact) {
        return Schema{artifact.input_dim};
    }
    template <class A>
    static GraphData take_graph(A& artifact) {
        return GraphData{std::move(artifact.edges)};
    }
};

struct HeteroFamily {
    using Config = HeteroGraphSageConfig;
    using Encoder = HeteroGraphSageEncoder;
    using Graph = HeteroGraphSageGraph;
    using LinkArtifact = HeteroGraphSageLinkPredictorArtifact;
    using RegressorArtifact = HeteroGraphSageRegressorArtifact;

    struct Schema {
        std::uint64_t input_dim = 0;
        std::uint64_t relation_count = 0;
    };
    struct GraphData {
        std::vector<HeteroTypedEdge> edges;
    };

    static constexpr std::string_view encoder_name = "HeteroGraphSageEncoder";
    static constexpr std::string_view link_type = kHeteroGraphSageLinkPredictorType;
    static constexpr std::string_view regressor_type = kHeteroGraphSageRegressorType;

    static Encoder create_encoder(const Config& config, const Schema& schema, const NarrowedSettings& narrowed = {});
    static Graph build_graph(const Schema& schema, std::uint64_t node_count, const GraphData& data);
    static std::optional<std::string> loaded_defect(const Schema& schema, const GraphData& data, const Encoder& encoder);

    template <class A>
    static void store(A& artifact, const Schema& schema, const GraphData& data) {
        artifact.input_dim = schema.input_dim;
        artifact.relation_count = schema.relation_count;
        artifact.edges = data.edges;
    }
    template <class A>
    static Schema schema_of(const A& artifact) {
        return Schema{artifact.input_dim, artifact.relation_count};
    }
    template <class A>
    static GraphData take_graph(A& artifact) {
        return GraphData{std::move(artifact.edges)};
    }
};

struct HinSageFamily {
    using Config = HinSageConfig;
    using Encoder = HinSageEncoder;
    using Graph = HinSageGraph;
    using LinkArtifact = HinSageLinkPredictorArtifact;
    using RegressorArtifact = HinSageRegressorArtifact;

    struct Schema {
        std::uint64_t input_dim = 0;
        std::uint64_t node_type_count = 0;
        std::vector<EdgeTypeTriple> edge_type_triples;  // triple r describes relation r
    };
    // The node types fix the node count: a prediction's feature rows must match them.
    struct GraphData {
        std::vector<std::uint64_t> node_types;
        std::vector<HeteroTypedEdge> edges;
    };

    static constexpr std::string_view encoder_name = "HinSageEncoder";
    static constexpr std::string_view link_type = kHinSageLinkPredictorType;
    static constexpr std::string_view regressor_type = kHinSageRegressorType;

    static Encoder create_encoder(const Config& config, const Schema& schema, const NarrowedSettings& narrowed = {});
    // The typed graph of the node types and edges; the feature rows' count is checked by the
    // encoder against the node types'.
    static Graph build_graph(const Schema& schema, std::uint64_t node_count, const GraphData& data);
    static std::optional<std::string> loaded_defect(const Schema& schema, const GraphData& data, const Encoder& encoder);

    template <class A>
    static void store(A& artifact, const Schema& schema, const GraphData& data) {
        artifact.input_dim = schema.input_dim;
        artifact.node_type_count = schema.node_type_count;
        artifact.edge_type_triples = schema.edge_type_triples;
        artifact.node_types = data.node_types;
        artifact.edges = data.edges;
    }
    template <class A>
    static Schema schema_of(const A& artifact) {
        return Schema{artifact.input_dim, artifact.node_type_count, artifact.edge_type_triples};
    }
    template <class A>
    static GraphData take_graph(A& artifact) {
        return GraphData{std::move(artifact.node_types), std::move(artifact.edges)};
    }
};

}  // namespace ferrolinde::neural
