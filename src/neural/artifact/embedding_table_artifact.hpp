#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "neural/artifact/artifact_names.hpp"

// The embedding-table artifact ("ferrolinde.neural.embedding_table", version 1): the file of the
// trained id embeddings and the "table" of the embedding regressor's artifact. The readers check
// JSON form and types only; kind, version, counts, widths, ids and the checksum are checked when
// the table is rebuilt from the record.
namespace ferrolinde::neural {

// What a lookup of an id that has no row returns. Written adjacently tagged:
// {"strategy": "zero_vector"} or {"strategy": "parent_cell", "params": {"parent_resolution": 7}}.
struct ArtifactFallbackKind {
    FallbackStrategy strategy = FallbackStrategy::GlobalMeanVector;
    std::uint8_t parent_resolution = 0;  // ParentCell only

    static ArtifactFallbackKind zero_vector() { return {FallbackStrategy::ZeroVector, 0}; }
    static ArtifactFallbackKind global_mean_vector() { return {FallbackStrategy::GlobalMeanVector, 0}; }
    static ArtifactFallbackKind parent_cell(std::uint8_t resolution) { return {FallbackStrategy::ParentCell, resolution}; }

    bool operator==(const ArtifactFallbackKind&) const = default;
};

struct EmbeddingTableMetadata {
    std::string artifact_type;          // "ferrolinde.neural.embedding_table" when written
    std::uint32_t artifact_version = 0;  // 1 when written
    std::uint64_t dim = 0;
    EmbeddingIdType id_type = EmbeddingIdType::U64;
    std::uint64_t row_count = 0;
    std::string checksum;  // SHA-256, 64 lower-case hexadecimal digits
    ArtifactFallbackKind fallback;  // global_mean_vector when absent

    bool operator==(const EmbeddingTableMetadata&) const = default;
};

struct EmbeddingRow {
    std::uint64_t id = 0;
    std::vector<float> values;

    bool operator==(const EmbeddingRow&) const = default;
};

struct EmbeddingTableArtifact {
    EmbeddingTableMetadata metadata;
    std::vector<EmbeddingRow> rows;

    bool operator==(const EmbeddingTableArtifact&) const = default;
};

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

// The fallback's content and its tag may come in either order; content met before the tag is
// buffered until the tag says how to read it. Unit strategies take only null as content.
template <>
struct Codec<neural::ArtifactFallbackKind> {
    using value_type = neural::ArtifactFallbackKind;
    static void write(Writer& writer, const value_type& value);
    static value_type read(Reader& reader);
    static value_type read(const BufferedValue& value);
    static value_type read(const Value& value);
};

template <>
struct Codec<neural::EmbeddingTableMetadata> {
    using M = neural::EmbeddingTableMetadata;
    static constexpr auto record = json::record<M>(
        "EmbeddingTableMetadata", field("artifact_type", &M::artifact_type),
        field("artifact_version", &M::artifact_version), field("dim", &M::dim), field("id_type", &M::id_type),
        field("row_count", &M::row_count), field("checksum", &M::checksum),
        field("fallback", &M::fallback).defaulted(&neural::ArtifactFallbackKind::global_mean_vector));
};

template <>
struct Codec<neural::EmbeddingRow> {
    using R = neural::EmbeddingRow;
    static constexpr auto record =
        json::record<R>("EmbeddingRow", field<U64>("id", &R::id), field("values", &R::values));
};

template <>
struct Codec<neural::EmbeddingTableArtifact> {
    using A = neural::EmbeddingTableArtifact;
    static constexpr auto record =
        json::record<A>("EmbeddingTableArtifact", field("metadata", &A::metadata), field("rows", &A::rows));
};

}  // namespace ferrolinde::json
