#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "json/json.hpp"
#include "neural/artifact/graphsage_records.hpp"
#include "neural/artifact/unsigned_triple_json.hpp"
#include "neural/graphsage/hetero_graphsage_config.hpp"
#include "neural/graphsage/hinsage_config.hpp"
#include "neural/graphsage/hinsage_graph.hpp"

// The decoded records of the relation-typed and HinSAGE models of the GraphSAGE-family encoder
// artifact, on the same envelope as the homogeneous model: "kind" first, then the record's
// members; the HinSAGE model holds its inner relation-typed record without a "kind".
namespace ferrolinde::neural {

// The "hetero" model: a HeteroGraphSageEncoder's dimensions, settings, layers and loss curve.
struct HeteroGraphSageEncoderArtifact {
    static constexpr GraphSageModelKind model_kind = GraphSageModelKind::Hetero;

    std::uint64_t input_dim = 0;
    std::uint64_t output_dim = 0;
    std::uint64_t relation_count = 0;
    HeteroGraphSageConfig config;
    std::vector<HeteroGraphSageLayer> layers;
    std::vector<float> loss_curve;

    bool operator==(const HeteroGraphSageEncoderArtifact&) const = default;
};

// The "hin_sage" model: the schema and settings of a HinSageEncoder and its inner model.
struct HinSageEncoderArtifact {
    static constexpr GraphSageModelKind model_kind = GraphSageModelKind::HinSage;

    std::uint64_t input_dim = 0;   // the inner model's, repeated
    std::uint64_t output_dim = 0;  // the inner model's, repeated
    std::uint64_t node_type_count = 0;
    std::uint64_t relation_count = 0;  // the count of triples
    std::vector<EdgeTypeTriple> edge_type_triples;
    std::vector<std::uint64_t> neighbor_samples;  // the configuration's, repeated
    HinSageConfig config;
    HeteroGraphSageEncoderArtifact inner;

    bool operator==(const HinSageEncoderArtifact&) const = default;
};

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

// A triple as a three-element array of unsigned integers: fewer elements, or another value than
// an array, "expected a tuple of size 3"; more, "expected 3 elements in sequence".
using EdgeTypeTripleKind = UnsignedTripleKind<neural::EdgeTypeTriple, Usize, &neural::EdgeTypeTriple::source_type,
                                              &neural::EdgeTypeTriple::relation, &neural::EdgeTypeTriple::target_type>;

template <>
struct DefaultKindOf<neural::EdgeTypeTriple> {
    using type = EdgeTypeTripleKind;
};

// A configuration without "backend" takes the selection that "auto" resolves to on the reading
// machine.
template <>
struct Codec<neural::HeteroGraphSageConfig> {
    using C = neural::HeteroGraphSageConfig;
    static constexpr auto record = json::record<C>(
        "HeteroGraphSageConfig", field("hidden_dims", &C::hidden_dims), field("epochs", &C::epochs),
        field("learning_rate", &C::learning_rate), field("negative_samples", &C::negative_samples),
        field<U64>("seed", &C::seed), field("l2_regularization", &C::l2_regularization),
        field("backend", &C::backend).defaulted(&accelerator::default_backend_selection));
};

template <>
struct Codec<neural::HinSageConfig> {
    using C = neural::HinSageConfig;
    static constexpr auto record = json::record<C>(
        "HinSageConfig", field("hidden_dims", &C::hidden_dims), field("epochs", &C::epochs),
        field("learning_rate", &C::learning_rate), field("negative_samples", &C::negative_samples),
        field<U64>("seed", &C::seed), field("l2_regularization", &C::l2_regularization),
        field("neighbor_samples", &C::neighbor_samples),
        field("backend", &C::backend).defaulted(&accelerator::default_backend_selection));
};

template <>
struct Codec<neural::HeteroGraphSageLayer> {
    using L = neural::HeteroGraphSageLayer;
    static constexpr auto record =
        json::record<L>("HeteroGraphSageLayer", field("in_dim", &L::in_dim), field("out_dim", &L::out_dim),
                        field("self_weight", &L::self_weight), field("relation_weights", &L::relation_weights),
                        field("bias", &L::bias));
};

template <>
struct Codec<neural::HeteroGraphSageEncoderArtifact> {
    using H = neural::HeteroGraphSageEncoderArtifact;
    static constexpr auto record = json::record<H>(
        "HeteroGraphSageEncoderArtifact", field("input_dim", &H::input_dim), field("output_dim", &H::output_dim),
        field("relation_count", &H::relation_count), field("config", &H::config), field("layers", &H::layers),
        field("loss_curve", &H::loss_curve));
};

template <>
struct Codec<neural::HinSageEncoderArtifact> {
    using H = neural::HinSageEncoderArtifact;
    static constexpr auto record = json::record<H>(
        "HinSageEncoderArtifact", field("input_dim", &H::input_dim), field("output_dim", &H::output_dim),
        field("node_type_count", &H::node_type_count), field("relation_count", &H::relation_count),
        field("edge_type_triples", &H::edge_type_triples), field("neighbor_samples", &H::neighbor_samples),
        field("config", &H::config), field("inner", &H::inner));
};

}  // namespace ferrolinde::json
