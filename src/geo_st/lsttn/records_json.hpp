/*
 * Declares a json::Codec specialisation for the profile enumeration and for each record of the
 * long-short graph transformer, plus the text writers and readers built on them. Each codec lists
 * the record's fields with their JSON keys, and that list's order is both the written key order
 * and the order an array form is read in, so reordering it changes both. Fields marked defaulted
 * may be absent when read, taking the named function's value where one is given. The functions in
 * the matching source file pass these records to the general JSON and state-text helpers.
 */
#pragma once

#include <cstdint>
#include <string>

#include "geo_st/lsttn/checkpoint.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/profile.hpp"
#include "geo_st/lsttn/shard_files.hpp"
#include "geo_st/lsttn/shard_round.hpp"
#include "geo_st/lsttn/shared_state.hpp"
#include "geo_st/lsttn/state.hpp"
#include "geo_st/records_json.hpp"
#include "json/json.hpp"

// JSON forms of the long-short graph transformer's records. Writers put the keys in declaration
// order and non-finite floats as null; readers take an object (keys in any order, unknown keys
// skipped, repeated keys refused) or an array of the values in order, read null in a float field
// as NaN, and check nothing but the JSON types: `from_json` checks the values afterwards.
namespace ferrolinde::json {

// The enumeration's strings are the record names from profile_name, not the constructor spellings,
// so "heterogeneous_moe" is refused here.
template <>
struct Codec<geo_st::lsttn::GraphTransformerProfile> {
    using P = geo_st::lsttn::GraphTransformerProfile;
    static constexpr auto enumeration = json::enumeration<P>(
        "GraphTransformerProfile", unit("heterogeneous_mo_e", P::HeterogeneousMoE),
        unit("efficient_high_order", P::EfficientHighOrder), unit("long_short_fusion", P::LongShortFusion),
        unit("gated_graph_temporal", P::GatedGraphTemporal),
        unit("spatial_shift_graphon_mo_e", P::SpatialShiftGraphonMoE));
};

namespace lsttn_defaults {
// Values for keys that may be missing when a config or state is read: a batch size of 32 and a
// target scale of 1.
inline std::uint64_t batch_size() { return 32; }
inline double unit_scale() { return 1.0; }
}  // namespace lsttn_defaults

// batch_size and backend may be absent; they are filled from the default above and from the
// default backend selection.
template <>
struct Codec<geo_st::lsttn::PaperGraphTransformerConfig> {
    using C = geo_st::lsttn::PaperGraphTransformerConfig;
    static constexpr auto record = json::record<C>(
        "PaperGraphTransformerConfig", field("profile", &C::profile), field<U64>("lookback", &C::lookback),
        field<U64>("hidden_size", &C::hidden_size), field<U64>("attention_heads", &C::attention_heads),
        field<U64>("graph_order", &C::graph_order), field<U64>("experts", &C::experts),
        field<U64>("periodicity", &C::periodicity), field<U64>("recent_window", &C::recent_window),
        field<U64>("epochs", &C::epochs), field("learning_rate", &C::learning_rate),
        field("weight_decay", &C::weight_decay),
        field<U64>("batch_size", &C::batch_size).defaulted(&lsttn_defaults::batch_size),
        field("backend", &C::backend).defaulted(&geo_st::default_compute_backend_selection));
};

template <>
struct Codec<geo_st::lsttn::TrainableGraphTransformerState> {
    using S = geo_st::lsttn::TrainableGraphTransformerState;
    using Ranges = Optional<List<Pair<U64, U64>>>;
    // Parameters and both optimizer moments are required. The fingerprints, the shared/local step
    // counters, periodic_short_lag and normalized_zero may be absent, and target_scale defaults to
    // 1. omit_when_empty leaves local_parameter_ranges out on write when it holds nothing, and the
    // defaulted read accepts its absence.
    static constexpr auto record = json::record<S>(
        "TrainableGraphTransformerState", field("parameters", &S::parameters),
        field("first_moment", &S::first_moment), field("second_moment", &S::second_moment),
        field<U64>("steps", &S::steps), field<U64>("shared_steps", &S::shared_steps).defaulted(),
        field<U64>("local_steps", &S::local_steps).defaulted(),
        field<U64>("architecture_fingerprint", &S::architecture_fingerprint).defaulted(),
        field<U64>("backbone_fingerprint", &S::backbone_fingerprint).defaulted(),
        field<U64>("shard_data_fingerprint", &S::shard_data_fingerprint).defaulted(),
        field<U64>("warm_start_policy_fingerprint", &S::warm_start_policy_fingerprint).defaulted(),
        field<U64>("nodes", &S::nodes), field<U64>("hidden", &S::hidden),
        field<U64>("attention_heads", &S::attention_heads), field<U64>("periodicity", &S::periodicity),
        field<U64>("recent_window", &S::recent_window), field<U64>("context_window", &S::context_window),
        field<U64>("horizons", &S::horizons), field<U64>("experts", &S::experts),
        field<U64>("graph_order", &S::graph_order),
        field<U64>("periodic_short_lag", &S::periodic_short_lag).defaulted(),
        field("target_scale", &S::target_scale).defaulted(&lsttn_defaults::unit_scale),
        field("normalized_zero", &S::normalized_zero).defaulted(),
        field<Ranges>("local_parameter_ranges", &S::local_parameter_ranges).defaulted().omit_when_empty());
};

template <>
struct Codec<geo_st::lsttn::PaperGraphTransformerForecaster> {
    using F = geo_st::lsttn::PaperGraphTransformerForecaster;
    // config and trainable_state use their own codecs above. adjacency is read as
    // geo_st::OptionalAdjacencyKind, and history_time_features and covariate_roles may be absent.
    static constexpr auto record = json::record<F>(
        "PaperGraphTransformerForecaster", field("config", &F::config), field("node_ids", &F::node_ids),
        field("frequency", &F::frequency), field<U64>("horizon", &F::horizon),
        field<geo_st::OptionalAdjacencyKind>("adjacency", &F::adjacency),
        field("trainable_state", &F::trainable_state).defaulted(), field("history", &F::history),
        field("history_time_features", &F::history_time_features).defaulted(),
        field("covariate_roles", &F::covariate_roles).defaulted(), field("owner_mask", &F::owner_mask),
        field<U64>("fit_activation_tape_bytes", &F::fit_activation_tape_bytes),
        field<U64>("fit_frozen_patch_cache_bytes", &F::fit_frozen_patch_cache_bytes),
        field("target_mean", &F::target_mean), field("target_scale", &F::target_scale));
};

// Identity of a shard; no field is defaulted, so every key is required.
template <>
struct Codec<geo_st::lsttn::LsttnShardIdentity> {
    using I = geo_st::lsttn::LsttnShardIdentity;
    static constexpr auto record = json::record<I>(
        "LsttnShardIdentity", field("backbone_id", &I::backbone_id),
        field("equipment_category", &I::equipment_category), field("target_unit", &I::target_unit),
        field("node_registry_fingerprint", &I::node_registry_fingerprint), field("graph_cutoff", &I::graph_cutoff),
        field("shard_policy_fingerprint", &I::shard_policy_fingerprint), field<U64>("epoch", &I::epoch));
};

template <>
struct Codec<geo_st::lsttn::LsttnTrainingCheckpoint> {
    using C = geo_st::lsttn::LsttnTrainingCheckpoint;
    // The config is kept as JSON text in config_json rather than as a nested object, next to the
    // nested state and the two progress counters.
    static constexpr auto record = json::record<C>(
        "LsttnTrainingCheckpoint", field<U32>("version", &C::version),
        field<U64>("architecture_fingerprint", &C::architecture_fingerprint),
        field<U64>("backbone_fingerprint", &C::backbone_fingerprint),
        field<U64>("shard_data_fingerprint", &C::shard_data_fingerprint),
        field<U64>("epoch_fingerprint", &C::epoch_fingerprint), field("config_json", &C::config_json),
        field("state", &C::state), field<U64>("pretraining_completed", &C::pretraining_completed),
        field<U64>("supervised_batches_completed", &C::supervised_batches_completed),
        field("complete", &C::complete));
};

// The shard records have no defaults: every key is required.
template <>
struct Codec<geo_st::lsttn::LsttnSharedSegment> {
    using S = geo_st::lsttn::LsttnSharedSegment;
    static constexpr auto record =
        json::record<S>("LsttnSharedSegment", field("name", &S::name), field("parameters", &S::parameters),
                        field("first_moment", &S::first_moment), field("second_moment", &S::second_moment));
};

template <>
struct Codec<geo_st::lsttn::LsttnSharedState> {
    using S = geo_st::lsttn::LsttnSharedState;
    // This list fixes the byte layout of written shared states. Those bytes are hashed, so
    // reordering or renaming a field here changes every hash.
    static constexpr auto record = json::record<S>(
        "LsttnSharedState", field<U32>("version", &S::version),
        field<U64>("architecture_fingerprint", &S::architecture_fingerprint),
        field<U64>("backbone_fingerprint", &S::backbone_fingerprint), field<U64>("hidden", &S::hidden),
        field<U64>("attention_heads", &S::attention_heads), field<U64>("periodicity", &S::periodicity),
        field<U64>("recent_window", &S::recent_window), field<U64>("context_window", &S::context_window),
        field<U64>("horizons", &S::horizons), field<U64>("experts", &S::experts),
        field<U64>("graph_order", &S::graph_order), field<U64>("steps", &S::steps),
        field("target_mean", &S::target_mean), field("target_scale", &S::target_scale),
        field("segments", &S::segments));
};

template <>
struct Codec<geo_st::lsttn::LsttnSharedRound> {
    using R = geo_st::lsttn::LsttnSharedRound;
    // A round nests a whole shared state through its codec, with base_shared_hash stored beside it
    // as an unsigned integer.
    static constexpr auto record = json::record<R>(
        "LsttnSharedRound", field<U32>("version", &R::version), field("shard_id", &R::shard_id),
        field("objective_weight", &R::objective_weight), field<U64>("base_shared_hash", &R::base_shared_hash),
        field("shared", &R::shared));
};

template <>
struct Codec<geo_st::lsttn::LsttnShardPairManifest> {
    using M = geo_st::lsttn::LsttnShardPairManifest;
    // The manifest pairs a local hash and a shared hash with the fingerprints and the two step
    // counters.
    static constexpr auto record = json::record<M>(
        "LsttnShardPairManifest", field<U32>("version", &M::version), field<U64>("local_hash", &M::local_hash),
        field<U64>("shared_hash", &M::shared_hash),
        field<U64>("architecture_fingerprint", &M::architecture_fingerprint),
        field<U64>("backbone_fingerprint", &M::backbone_fingerprint),
        field<U64>("shared_steps", &M::shared_steps), field<U64>("local_steps", &M::local_steps));
};

}  // namespace ferrolinde::json

namespace ferrolinde::geo_st::lsttn {

// The forecaster record in the compact and the indented form (the latter for model files).
std::string forecaster_json(const PaperGraphTransformerForecaster& forecaster);
std::string forecaster_json_indented(const PaperGraphTransformerForecaster& forecaster);

// The record read from a whole text; a reader failure is Serialization with the reader's message.
PaperGraphTransformerForecaster read_forecaster_json(std::string_view text);

// The shard records, written compact only (their bytes are hashed). Readers take a whole text
// (white space only after the record); a failure is Serialization with the reader's message.
std::string shared_state_json(const LsttnSharedState& shared);
LsttnSharedState read_shared_state_json(std::string_view text);
std::string shared_round_json(const LsttnSharedRound& round);
LsttnSharedRound read_shared_round_json(std::string_view text);
std::string shard_pair_manifest_json(const LsttnShardPairManifest& manifest);
LsttnShardPairManifest read_shard_pair_manifest_json(std::string_view text);

}  // namespace ferrolinde::geo_st::lsttn
