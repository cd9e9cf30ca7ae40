/*
 * Describes five deep-model artifact records to the generic JSON layer. Each record is a static
 * constexpr list of field entries, each pairing a key with a member pointer, and the generic code
 * reads and writes the record from that list. The list order fixes both the order of written keys
 * and the meaning of each position in the array form. So reordering or inserting entries changes
 * the text that is written and how existing arrays are read. An explicit template argument such as
 * Usize, U64 or Map<...> picks the JSON kind for a member instead of its default kind.
 */
#pragma once

#include "accelerator/backend.hpp"
#include "core/backend_selection_json.hpp"
#include "json/json.hpp"
#include "neural/deep/deep_records.hpp"
#include "neural/deep/directional_pair_records.hpp"

// The JSON forms of the five deep-model artifacts. Writers put the fields as keys in declaration
// order; readers take an object (keys in any order, unknown keys skipped, a repeated key refused)
// or an array of the values in that order. The readers check JSON form and types only: model
// class, version and shapes are checked by the predictions that use the record. An absent
// "backend" reads as the accelerator's automatic choice on the reading machine.
namespace ferrolinde::json {

// Only the hidden layers and the backend are marked defaulted here. Every other key must be
// present, and a text lacking one fails to read.
template <>
struct Codec<neural::DeepResponseArtifact> {
    using A = neural::DeepResponseArtifact;
    // A default function such as default_backend_selection is called when the key is absent, so
    // the value it returns is not fixed in the file.
    static constexpr auto record = json::record<A>(
        "DeepResponseArtifact", field("model_class", &A::model_class), field("model_version", &A::model_version),
        field("response_type", &A::response_type), field("monotone", &A::monotone),
        field("feature_means", &A::feature_means), field("feature_weights", &A::feature_weights),
        field("intercept", &A::intercept), field("candidate_slope", &A::candidate_slope),
        field("hidden_weights", &A::hidden_weights).defaulted(), field("hidden_biases", &A::hidden_biases).defaulted(),
        field("output_weights", &A::output_weights).defaulted(), field("calibration", &A::calibration),
        field("schema_hash", &A::schema_hash),
        field("backend", &A::backend).defaulted(&accelerator::default_backend_selection));
};

// Fields follow the same layout as the response artifact, without response_type, monotone and
// candidate_slope. temperature is placed before calibration.
template <>
struct Codec<neural::DeepEventArtifact> {
    using A = neural::DeepEventArtifact;
    // Any field added later without defaulted() makes every text that lacks its key fail to read.
    static constexpr auto record = json::record<A>(
        "DeepEventArtifact", field("model_class", &A::model_class), field("model_version", &A::model_version),
        field("feature_means", &A::feature_means), field("feature_weights", &A::feature_weights),
        field("intercept", &A::intercept), field("hidden_weights", &A::hidden_weights).defaulted(),
        field("hidden_biases", &A::hidden_biases).defaulted(), field("output_weights", &A::output_weights).defaulted(),
        field("temperature", &A::temperature), field("calibration", &A::calibration),
        field("schema_hash", &A::schema_hash),
        field("backend", &A::backend).defaulted(&accelerator::default_backend_selection));
};

// baseline_weight and residual_scale take the place of the calibration data. Only the three layer
// fields and the backend may be absent.
template <>
struct Codec<neural::DeepServiceResidualArtifact> {
    using A = neural::DeepServiceResidualArtifact;
    // The Usize-free field list uses each member's default kind.
    static constexpr auto record = json::record<A>(
        "DeepServiceResidualArtifact", field("model_class", &A::model_class),
        field("model_version", &A::model_version), field("feature_means", &A::feature_means),
        field("feature_weights", &A::feature_weights), field("intercept", &A::intercept),
        field("baseline_weight", &A::baseline_weight), field("hidden_weights", &A::hidden_weights).defaulted(),
        field("hidden_biases", &A::hidden_biases).defaulted(), field("output_weights", &A::output_weights).defaulted(),
        field("residual_scale", &A::residual_scale), field("schema_hash", &A::schema_hash),
        field("backend", &A::backend).defaulted(&accelerator::default_backend_selection));
};

// This record has no optional layers: every key except backend is required.
template <>
struct Codec<neural::DeepTemporalEntityArtifact> {
    using A = neural::DeepTemporalEntityArtifact;
    // The four counts use the Usize kind, while the weight and window fields use their members'
    // default kinds.
    static constexpr auto record = json::record<A>(
        "DeepTemporalEntityArtifact", field("model_class", &A::model_class),
        field("model_version", &A::model_version), field<Usize>("lookback", &A::lookback),
        field<Usize>("horizon", &A::horizon), field<Usize>("entity_count", &A::entity_count),
        field<Usize>("attention_heads", &A::attention_heads), field("attention_queries", &A::attention_queries),
        field("attention_keys", &A::attention_keys), field("decoder_weights", &A::decoder_weights),
        field("intercepts", &A::intercepts), field("residual_scales", &A::residual_scales),
        field("last_window", &A::last_window), field("schema_hash", &A::schema_hash),
        field("backend", &A::backend).defaulted(&accelerator::default_backend_selection));
};

// Ten keys are required: model_class through intercept (architecture aside), plus global_mean and
// schema_hash. Everything after schema_hash may be absent.
template <>
struct Codec<neural::DeepDirectionalPairArtifact> {
    using A = neural::DeepDirectionalPairArtifact;
    // An absent architecture is filled by default_directional_pair_architecture. The id maps are
    // read with Usize keys into DeepIndexMap values.
    static constexpr auto record = json::record<A>(
        "DeepDirectionalPairArtifact", field("model_class", &A::model_class),
        field("model_version", &A::model_version),
        field("architecture", &A::architecture).defaulted(&neural::default_directional_pair_architecture),
        field("pair_weights", &A::pair_weights), field("source_weights", &A::source_weights),
        field("target_weights", &A::target_weights), field("feature_means", &A::feature_means),
        field("feature_weights", &A::feature_weights), field("intercept", &A::intercept),
        field("global_mean", &A::global_mean), field("schema_hash", &A::schema_hash),
        field("loss", &A::loss).defaulted(), field<U64>("seed", &A::seed).defaulted(),
        field<Map<Usize, neural::DeepIndexMap>>("source_id_map", &A::source_id_map).defaulted(),
        field<Map<Usize, neural::DeepIndexMap>>("target_id_map", &A::target_id_map).defaulted(),
        field<Usize>("pair_bucket_count", &A::pair_bucket_count).defaulted(),
        field<Usize>("pair_global_bucket", &A::pair_global_bucket).defaulted(),
        field<Usize>("embedding_dim", &A::embedding_dim).defaulted(),
        field("source_embeddings", &A::source_embeddings).defaulted(),
        field("target_embeddings", &A::target_embeddings).defaulted(),
        field("pair_bucket_embeddings", &A::pair_bucket_embeddings).defaulted(),
        field("dense_projection", &A::dense_projection).defaulted(),
        field("hidden_weights", &A::hidden_weights).defaulted(), field("hidden_biases", &A::hidden_biases).defaulted(),
        field("output_weights", &A::output_weights).defaulted(), field("train_metrics", &A::train_metrics).defaulted(),
        field("backend", &A::backend).defaulted(&accelerator::default_backend_selection));
};

}  // namespace ferrolinde::json
