#pragma once

#include <cstdint>

#include "json/enumeration.hpp"

// The small enumerations that the neural artifacts carry by name. Each reads from the variant's
// name as a string or from a one-key object {"name": null}, matched exactly (case included); an
// unknown name fails with "unknown variant `{}`, expected ..." listing the names in order.
namespace ferrolinde::neural {

// The type of an embedding table's row ids; one exists.
enum class EmbeddingIdType : std::uint8_t { U64 };

// Whether a graph regressor trains on one row per node or one per (source, target) pair.
enum class EmbeddingRegressionMode : std::uint8_t { Node, Pair };

// The architecture profiles of the long-short graph transformer.
enum class GraphTransformerProfile : std::uint8_t {
    HeterogeneousMoE,
    EfficientHighOrder,
    LongShortFusion,
    GatedGraphTemporal,
    SpatialShiftGraphonMoE,
};

// What a lookup of an id without a row returns (the tag of ArtifactFallbackKind).
enum class FallbackStrategy : std::uint8_t { ZeroVector, GlobalMeanVector, ParentCell };

// The encoder family of a GraphSAGE-family model artifact (its "kind" tag, read from a string only).
enum class GraphSageModelKind : std::uint8_t { Homogeneous, Hetero, HinSage };

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

template <>
struct Codec<neural::EmbeddingIdType> {
    static constexpr auto enumeration =
        json::enumeration<neural::EmbeddingIdType>("EmbeddingIdType", unit("u64", neural::EmbeddingIdType::U64));
};

template <>
struct Codec<neural::EmbeddingRegressionMode> {
    using M = neural::EmbeddingRegressionMode;
    static constexpr auto enumeration =
        json::enumeration<M>("EmbeddingRegressionMode", unit("node", M::Node), unit("pair", M::Pair));
};

template <>
struct Codec<neural::GraphTransformerProfile> {
    using P = neural::GraphTransformerProfile;
    static constexpr auto enumeration = json::enumeration<P>(
        "GraphTransformerProfile", unit("heterogeneous_mo_e", P::HeterogeneousMoE),
        unit("efficient_high_order", P::EfficientHighOrder), unit("long_short_fusion", P::LongShortFusion),
        unit("gated_graph_temporal", P::GatedGraphTemporal),
        unit("spatial_shift_graphon_mo_e", P::SpatialShiftGraphonMoE));
};

template <>
struct Codec<neural::FallbackStrategy> {
    using S = neural::FallbackStrategy;
    static constexpr auto enumeration =
        json::enumeration<S>("FallbackStrategy", unit("zero_vector", S::ZeroVector),
                             unit("global_mean_vector", S::GlobalMeanVector), unit("parent_cell", S::ParentCell));
};

template <>
struct Codec<neural::GraphSageModelKind> {
    using K = neural::GraphSageModelKind;
    static constexpr auto enumeration = json::enumeration<K>(
        "GraphSageModelKind", unit("homogeneous", K::Homogeneous), unit("hetero", K::Hetero), unit("hin_sage", K::HinSage));
};

}  // namespace ferrolinde::json
