/*
 * Declares the saved forms of the four standalone link predictors and their JSON codecs, one
 * record per predictor with its keys in field order. Each holds its type string and version, an
 * encoder, and the graph needed to rebuild the predictor. The GraphSAGE-family predictors embed
 * GraphSageEncoderArtifactOf for their own family. An encoder whose "kind" names another family
 * therefore reads with an empty model instead of failing at read time. Edges and triples use the
 * fixed-length array forms declared in standalone_edges_json.hpp and hetero_graphsage_records.hpp.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/backend_selection_json.hpp"
#include "json/json.hpp"
#include "neural/artifact/graphsage_records.hpp"
#include "neural/artifact/hetero_graphsage_records.hpp"
#include "neural/artifact/node2vec_artifact.hpp"
#include "neural/artifact/standalone_edges_json.hpp"
#include "neural/graphsage/graphsage_graph.hpp"
#include "neural/graphsage/hetero_graph.hpp"
#include "neural/graphsage/hinsage_graph.hpp"

// The artifacts of the four standalone link predictors (version 1). The readers check JSON form
// and types only; kind, version and what the values mean are checked when a predictor is rebuilt.
namespace ferrolinde::neural {

// These are the strings expected in each artifact's "artifact_type"; the codecs below read that
// key as any string and leave the comparison to the rebuild.
inline constexpr std::string_view kNode2VecLinkPredictorType = "ferrolinde.neural.standalone_node2vec_link_predictor";
inline constexpr std::string_view kGraphSageLinkPredictorType = "ferrolinde.neural.standalone_graphsage_link_predictor";
inline constexpr std::string_view kHeteroGraphSageLinkPredictorType =
    "ferrolinde.neural.standalone_hetero_graphsage_link_predictor";
inline constexpr std::string_view kHinSageLinkPredictorType = "ferrolinde.neural.standalone_hinsage_link_predictor";

// A whole node2vec encoder artifact is nested, with its own type, version and optional backend,
// beside the predictor's own backend.
struct Node2VecLinkPredictorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    Node2VecEncoderArtifact encoder;
    accelerator::BackendSelection backend;  // the pair-scoring backend; "auto" resolved when missing

    bool operator==(const Node2VecLinkPredictorArtifact&) const = default;
};

// The homogeneous predictor keeps its training edges so that the graph can be rebuilt from the
// artifact alone.
struct GraphSageLinkPredictorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    std::uint64_t input_dim = 0;
    // encoder.model is empty when the nested "kind" names another family.
    GraphSageEncoderArtifactOf<HomogeneousGraphSageEncoderArtifact> encoder;
    std::vector<GraphSageEdge> edges;  // the training edges, in the order given to fit

    bool operator==(const GraphSageLinkPredictorArtifact&) const = default;
};

struct HeteroGraphSageLinkPredictorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    std::uint64_t input_dim = 0;
    std::uint64_t relation_count = 0;
    GraphSageEncoderArtifactOf<HeteroGraphSageEncoderArtifact> encoder;
    std::vector<HeteroTypedEdge> edges;

    bool operator==(const HeteroGraphSageLinkPredictorArtifact&) const = default;
};

// The HinSAGE predictor keeps its schema (node-type count, edge-type triples and one type per
// node) next to the edges.
struct HinSageLinkPredictorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    std::uint64_t input_dim = 0;
    std::uint64_t node_type_count = 0;
    std::vector<EdgeTypeTriple> edge_type_triples;
    std::vector<std::uint64_t> node_types;  // one per node of the training graph
    GraphSageEncoderArtifactOf<HinSageEncoderArtifact> encoder;
    std::vector<HeteroTypedEdge> edges;

    bool operator==(const HinSageLinkPredictorArtifact&) const = default;
};

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

// A missing "backend" takes default_backend_selection, so the same document can read as different
// selections on different machines.
template <>
struct Codec<neural::Node2VecLinkPredictorArtifact> {
    using A = neural::Node2VecLinkPredictorArtifact;
    static constexpr auto record = json::record<A>(
        "Node2VecLinkPredictorArtifact", field("artifact_type", &A::artifact_type),
        field("artifact_version", &A::artifact_version), field("encoder", &A::encoder),
        field("backend", &A::backend).defaulted(&accelerator::default_backend_selection));
};

template <>
struct Codec<neural::GraphSageLinkPredictorArtifact> {
    using A = neural::GraphSageLinkPredictorArtifact;
    // Edges are read and written as [source, target]: an edge from 3 to 7 is [3, 7], while [3]
    // fails on its length and [3, 7, 1] fails with trailing characters.
    static constexpr auto record = json::record<A>(
        "GraphSageLinkPredictorArtifact", field("artifact_type", &A::artifact_type),
        field("artifact_version", &A::artifact_version), field("input_dim", &A::input_dim),
        field("encoder", &A::encoder), field<List<NodePairKind>>("edges", &A::edges));
};

template <>
struct Codec<neural::HeteroGraphSageLinkPredictorArtifact> {
    using A = neural::HeteroGraphSageLinkPredictorArtifact;
    // HeteroTypedEdge's default kind writes each edge as [source, target, relation].
    static constexpr auto record = json::record<A>(
        "HeteroGraphSageLinkPredictorArtifact", field("artifact_type", &A::artifact_type),
        field("artifact_version", &A::artifact_version), field("input_dim", &A::input_dim),
        field("relation_count", &A::relation_count), field("encoder", &A::encoder), field("edges", &A::edges));
};

template <>
struct Codec<neural::HinSageLinkPredictorArtifact> {
    using A = neural::HinSageLinkPredictorArtifact;
    // node_types is read through List<U64>, so each entry must be an unsigned integer. The triples
    // use EdgeTypeTripleKind's [source_type, relation, target_type] form.
    static constexpr auto record = json::record<A>(
        "HinSageLinkPredictorArtifact", field("artifact_type", &A::artifact_type),
        field("artifact_version", &A::artifact_version), field("input_dim", &A::input_dim),
        field("node_type_count", &A::node_type_count), field("edge_type_triples", &A::edge_type_triples),
        field<List<U64>>("node_types", &A::node_types), field("encoder", &A::encoder), field("edges", &A::edges));
};

}  // namespace ferrolinde::json
