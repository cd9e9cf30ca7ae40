/*
 * Declares the JSON codecs of the contract records, plus helpers that turn a record's Fields into
 * compact text and back. TimeIndex has a codec of its own that delegates to the codec of its
 * Fields. Every other record is described by one ordered field list whose names are the JSON keys.
 * `read_json` maps every `json::JsonError` to `GeoCoreError::Serialization`, so callers see one
 * error class, while checking the fields' rules is left to each record's `from_json`.
 */
#pragma once

// The JSON forms of the contract records, one field list each. Included only by this library's
// sources; callers go through the records' to_json / from_json.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "geo_core/coordinate_matrix.hpp"
#include "geo_core/geo_core_error.hpp"
#include "geo_core/instant.hpp"
#include "geo_core/panel_index.hpp"
#include "geo_core/spatial_weights.hpp"
#include "geo_core/split_manifest.hpp"
#include "geo_core/text.hpp"
#include "geo_core/time_index.hpp"
#include "json/json.hpp"

namespace ferrolinde::json {

// An instant as a JSON string ending in "Z"; read in the forms of `parse_json_timestamp`.
template <>
struct Codec<geo_core::Instant> {
    using value_type = geo_core::Instant;
    static void write(Writer& writer, const geo_core::Instant& instant) { writer.string(geo_core::json_text(instant)); }
    static geo_core::Instant read(Reader& reader) {
        const std::string text = reader.read_string();
        // Text that `parse_json_timestamp` rejects gives nullopt and is refused at the reader's
        // current position via `error_here`.
        if (const auto instant = geo_core::parse_json_timestamp(text)) return *instant;
        throw reader.error_here(refusal(text));
    }
    template <AnyValue V>
    static geo_core::Instant read(const V& value) {
        // This overload reads an already parsed value, which has no text position, so the refusal
        // is a plain Data `JsonError` carrying the same message.
        const std::string text = detail::string_from(value);
        if (const auto instant = geo_core::parse_json_timestamp(text)) return *instant;
        throw JsonError(JsonError::Kind::Data, refusal(text));
    }

private:
    // Both read paths share this message, with the rejected text shown through `debug_quoted`.
    static std::string refusal(std::string_view text) {
        return fmt::format("invalid timestamp {}, expected an RFC 3339 date-time", geo_core::debug_quoted(text));
    }
};

template <>
struct Codec<geo_core::TimeIndex::Fields> {
    using F = geo_core::TimeIndex::Fields;
    // The order of the fields fixes the order of the keys in the written object.
    static constexpr auto record = json::record<F>("TimeIndex", field("timestamps", &F::timestamps),
                                                   field("frequency", &F::frequency), field("timezone", &F::timezone));
};

// A time axis inside another record: its fields, without the emptiness rule of its own reader.
template <>
struct Codec<geo_core::TimeIndex> {
    using value_type = geo_core::TimeIndex;
    using Kind = RecordKind<geo_core::TimeIndex::Fields>;
    // Writing goes through `fields()`, and reading passes the parsed fields straight to the
    // TimeIndex constructor, with no validating factory in between.
    static void write(Writer& writer, const geo_core::TimeIndex& index) { Kind::write(writer, index.fields()); }
    static geo_core::TimeIndex read(Reader& reader) { return geo_core::TimeIndex(Kind::read(reader)); }
    template <AnyValue V>
    static geo_core::TimeIndex read(const V& value) {
        return geo_core::TimeIndex(Kind::read(value));
    }
};

template <>
struct Codec<geo_core::PanelIndex::Fields> {
    using F = geo_core::PanelIndex::Fields;
    static constexpr auto record =
        json::record<F>("PanelIndex", field("entity_ids", &F::entity_ids), field("time", &F::time));
};

template <>
struct Codec<geo_core::CoordinateMatrix::Fields> {
    using F = geo_core::CoordinateMatrix::Fields;
    static constexpr auto record = json::record<F>("CoordinateMatrix", field("x", &F::x), field("y", &F::y),
                                                   field("crs", &F::crs), field("id_col", &F::id_col));
};

template <>
struct Codec<geo_core::SpatialWeights::Fields> {
    using F = geo_core::SpatialWeights::Fields;
    // The codec itself checks no relation between `n_nodes`, `indptr`, `indices` and `data`.
    static constexpr auto record = json::record<F>(
        "SpatialWeights", field("n_nodes", &F::n_nodes), field("indptr", &F::indptr), field("indices", &F::indices),
        field("data", &F::data), field("node_ids", &F::node_ids), field("row_normalized", &F::row_normalized));
};

template <>
struct Codec<geo_core::SplitFold> {
    using F = geo_core::SplitFold;
    // Both index lists are written as stored, in their stored order.
    static constexpr auto record =
        json::record<F>("SplitFold", field("fold_id", &F::fold_id), field("train_indices", &F::train_indices),
                        field("test_indices", &F::test_indices));
};

template <>
struct Codec<geo_core::SplitManifest::Fields> {
    using F = geo_core::SplitManifest::Fields;
    // `random_seed` is the only field given an explicit `Optional<U64>` codec; the others use the
    // codec deduced from their member type.
    static constexpr auto record = json::record<F>(
        "SplitManifest", field("split_id", &F::split_id), field("split_kind", &F::split_kind),
        field("row_count", &F::row_count), field("folds", &F::folds),
        field("dataset_fingerprint", &F::dataset_fingerprint), field("coordinate_crs_note", &F::coordinate_crs_note),
        field("model_version", &F::model_version), field("dependency_versions", &F::dependency_versions),
        field<Optional<U64>>("random_seed", &F::random_seed));
};

}  // namespace ferrolinde::json

namespace ferrolinde::geo_core {

// The compact JSON text of a record's fields.
template <class Fields>
std::string write_json(const Fields& fields) {
    // Nothing is validated on writing: the text is whatever the codecs produce for the given
    // fields.
    return json::to_text(fields);
}

// A record's fields from a JSON text; every reader failure becomes a Serialization error.
template <class Fields>
Fields read_json(std::string_view text) {
    try {
        // Any `JsonError`, syntax or data, becomes Serialization carrying its `what()` text, which
        // the GeoCoreError display then prefixes.
        return json::from_text<Fields>(text);
    } catch (const json::JsonError& error) {
        throw GeoCoreError::serialization(error.what());
    }
}

}  // namespace ferrolinde::geo_core
