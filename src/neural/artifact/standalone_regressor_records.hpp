/*
 * Declares the saved forms of the five standalone regressors and the JSON codecs that map them,
 * keys written in the order the fields are listed. Each regressor pairs the source of its
 * embeddings with a fitted core::Model and the StandaloneBoosterConfig it was trained with. That
 * source is an embedding table, a nested node2vec encoder or a GraphSAGE-family encoder. The
 * GraphSAGE-family ones also keep their input width and training graph, and the relation-typed
 * ones their relation counts or schema. As with the link predictors, a GraphSAGE-family encoder of
 * another family reads with an empty model and is refused only when the regressor is rebuilt.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree/model.hpp"
#include "json/json.hpp"
#include "neural/artifact/artifact_names.hpp"
#include "neural/artifact/embedding_table_artifact.hpp"
#include "neural/artifact/graphsage_records.hpp"
#include "neural/artifact/hetero_graphsage_records.hpp"
#include "neural/artifact/node2vec_artifact.hpp"
#include "neural/artifact/standalone_edges_json.hpp"
#include "neural/graphsage/graphsage_graph.hpp"
#include "neural/graphsage/hetero_graph.hpp"
#include "neural/graphsage/hinsage_graph.hpp"
#include "neural/standalone/standalone_booster.hpp"
#include "codec/model_json.hpp"

// The artifacts of the five standalone regressors (version 1) and the booster settings they
// share. Every key is required but the settings' "backend" ("cpu" when missing). The readers check
// JSON form and types only; kind, version and what the values mean are checked when a regressor is
// rebuilt.
namespace ferrolinde::neural {

// The strings expected in "artifact_type"; none of the codecs here compares against them.
inline constexpr std::string_view kNeuralEmbeddingRegressorType = "ferrolinde.neural.standalone_embedding_regressor";
inline constexpr std::string_view kNode2VecRegressorType = "ferrolinde.neural.standalone_node2vec_regressor";
inline constexpr std::string_view kGraphSageRegressorType = "ferrolinde.neural.standalone_graphsage_regressor";
inline constexpr std::string_view kHeteroGraphSageRegressorType =
    "ferrolinde.neural.standalone_hetero_graphsage_regressor";
inline constexpr std::string_view kHinSageRegressorType = "ferrolinde.neural.standalone_hinsage_regressor";

// This regressor has no encoder: its embeddings come from a nested embedding-table artifact keyed
// by id.
struct NeuralEmbeddingRegressorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    std::uint64_t dim = 0;
    StandaloneBoosterConfig booster_config;
    std::uint64_t dense_width = 0;
    // The nested table's kind, version, counts, widths, ids and checksum are checked only when the
    // table is rebuilt.
    EmbeddingTableArtifact table;
    // The fitted booster, read and written through the model codec included from
    // codec/model_json.hpp.
    core::Model model;

    bool operator==(const NeuralEmbeddingRegressorArtifact&) const = default;
};

// The node2vec regressor nests a whole encoder artifact, whose own "backend" may be absent.
struct Node2VecRegressorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
    std::uint64_t dense_width = 0;
    StandaloneBoosterConfig booster_config;
    Node2VecEncoderArtifact encoder;
    core::Model model;

    bool operator==(const Node2VecRegressorArtifact&) const = default;
};

// Unlike the node2vec regressor, this one keeps input_dim and the training edges next to its
// encoder.
struct GraphSageRegressorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
    std::uint64_t dense_width = 0;
    std::uint64_t input_dim = 0;
    StandaloneBoosterConfig booster_config;
    // encoder.model is empty when the nested "kind" is not "homogeneous"-family.
    GraphSageEncoderArtifactOf<HomogeneousGraphSageEncoderArtifact> encoder;
    core::Model model;
    std::vector<GraphSageEdge> edges;

    bool operator==(const GraphSageRegressorArtifact&) const = default;
};

struct HeteroGraphSageRegressorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
    std::uint64_t dense_width = 0;
    std::uint64_t input_dim = 0;
    std::uint64_t relation_count = 0;
    StandaloneBoosterConfig booster_config;
    GraphSageEncoderArtifactOf<HeteroGraphSageEncoderArtifact> encoder;
    core::Model model;
    std::vector<HeteroTypedEdge> edges;

    bool operator==(const HeteroGraphSageRegressorArtifact&) const = default;
};

// The HinSAGE regressor keeps the full schema: node-type count, edge-type triples, one type per
// node and the typed edges.
struct HinSageRegressorArtifact {
    std::string artifact_type;
    std::uint32_t artifact_version = 0;
    EmbeddingRegressionMode mode = EmbeddingRegressionMode::Node;
    std::uint64_t dense_width = 0;
    std::uint64_t input_dim = 0;
    std::uint64_t node_type_count = 0;
    std::vector<EdgeTypeTriple> edge_type_triples;
    StandaloneBoosterConfig booster_config;
    GraphSageEncoderArtifactOf<HinSageEncoderArtifact> encoder;
    core::Model model;
    std::vector<std::uint64_t> node_types;
    std::vector<HeteroTypedEdge> edges;

    bool operator==(const HinSageRegressorArtifact&) const = default;
};

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

// The three counts go through the Usize kind. A missing "backend" takes
// default_standalone_backend, the only key that may be left out.
template <>
struct Codec<neural::StandaloneBoosterConfig> {
    using C = neural::StandaloneBoosterConfig;
    static constexpr auto record = json::record<C>(
        "StandaloneBoosterConfig", field<Usize>("n_estimators", &C::n_estimators),
        field("learning_rate", &C::learning_rate), field<Usize>("max_depth", &C::max_depth),
        field<Usize>("min_samples_leaf", &C::min_samples_leaf), field("min_gain", &C::min_gain),
        field("backend", &C::backend).defaulted(&neural::default_standalone_backend));
};

template <>
struct Codec<neural::NeuralEmbeddingRegressorArtifact> {
    using A = neural::NeuralEmbeddingRegressorArtifact;
    // The table is nested whole, metadata and rows, rather than referenced by path.
    static constexpr auto record = json::record<A>(
        "NeuralEmbeddingRegressorArtifact", field("artifact_type", &A::artifact_type),
        field("artifact_version", &A::artifact_version), field("dim", &A::dim),
        field("booster_config", &A::booster_config), field("dense_width", &A::dense_width), field("table", &A::table),
        field("model", &A::model));
};

template <>
struct Codec<neural::Node2VecRegressorArtifact> {
    using A = neural::Node2VecRegressorArtifact;
    static constexpr auto record = json::record<A>(
        "Node2VecRegressorArtifact", field("artifact_type", &A::artifact_type),
        field("artifact_version", &A::artifact_version), field("mode", &A::mode),
        field("dense_width", &A::dense_width), field("booster_config", &A::booster_config),
        field("encoder", &A::encoder), field("model", &A::model));
};

template <>
struct Codec<neural::GraphSageRegressorArtifact> {
    using A = neural::GraphSageRegressorArtifact;
    // Edges use the two-element array form, so an edge from 3 to 7 is [3, 7].
    static constexpr auto record = json::record<A>(
        "GraphSageRegressorArtifact", field("artifact_type", &A::artifact_type),
        field("artifact_version", &A::artifact_version), field("mode", &A::mode),
        field("dense_width", &A::dense_width), field("input_dim", &A::input_dim),
        field("booster_config", &A::booster_config), field("encoder", &A::encoder), field("model", &A::model),
        field<List<NodePairKind>>("edges", &A::edges));
};

template <>
struct Codec<neural::HeteroGraphSageRegressorArtifact> {
    using A = neural::HeteroGraphSageRegressorArtifact;
    // Edges take HeteroTypedEdge's default kind, [source, target, relation].
    static constexpr auto record = json::record<A>(
        "HeteroGraphSageRegressorArtifact", field("artifact_type", &A::artifact_type),
        field("artifact_version", &A::artifact_version), field("mode", &A::mode),
        field("dense_width", &A::dense_width), field("input_dim", &A::input_dim),
        field("relation_count", &A::relation_count), field("booster_config", &A::booster_config),
        field("encoder", &A::encoder), field("model", &A::model), field("edges", &A::edges));
};

template <>
struct Codec<neural::HinSageRegressorArtifact> {
    using A = neural::HinSageRegressorArtifact;
    // node_types comes after the model and before the edges, and each entry must be an unsigned
    // integer under List<U64>.
    static constexpr auto record = json::record<A>(
        "HinSageRegressorArtifact", field("artifact_type", &A::artifact_type),
        field("artifact_version", &A::artifact_version), field("mode", &A::mode),
        field("dense_width", &A::dense_width), field("input_dim", &A::input_dim),
        field("node_type_count", &A::node_type_count), field("edge_type_triples", &A::edge_type_triples),
        field("booster_config", &A::booster_config), field("encoder", &A::encoder), field("model", &A::model),
        field<List<U64>>("node_types", &A::node_types), field("edges", &A::edges));
};

}  // namespace ferrolinde::json
