/*
 * Derives the hashes and canonical JSON that identify a training run. The frame is hashed field by
 * field with SipHash13. Architecture, backbone, shard data and epoch settings are each built as
 * JSON objects and hashed through their text. compute_run_fingerprints folds all of these, with
 * the config and owner mask, into one canonical config record. Without a shard identity, the
 * backbone hash is 0 and the shard-data hash is the frame hash itself.
 */
#include "geo_st/lsttn/fingerprint.hpp"

#include "geo_st/geo_st_error.hpp"
#include "geo_st/lsttn/records_json.hpp"
#include "geo_st/lsttn/siphash.hpp"
#include "json/json.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

using Object = json::Value::Object;
using Array = json::Value::Array;

// All seven identity fields go into the config record; when there is no identity, the caller
// writes null instead.
json::Value identity_value(const LsttnShardIdentity& identity) {
    return Object{{"backbone_id", identity.backbone_id},
                  {"equipment_category", identity.equipment_category},
                  {"target_unit", identity.target_unit},
                  {"node_registry_fingerprint", identity.node_registry_fingerprint},
                  {"graph_cutoff", identity.graph_cutoff},
                  {"shard_policy_fingerprint", identity.shard_policy_fingerprint},
                  {"epoch", identity.epoch}};
}

// An absent value becomes JSON null rather than being dropped, so runs with and without a shared
// fingerprint produce different text.
json::Value optional_u64(const std::optional<std::uint64_t>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value normalization_value(const std::pair<double, double>& normalization) {
    return Array{json::Value(normalization.first), json::Value(normalization.second)};
}

// Horizon and frequency are taken from the frame, so equal settings over frames with different
// horizons give different architecture hashes.
json::Value architecture_value(const PaperGraphTransformerConfig& config, const GraphTemporalFrame& frame) {
    return Object{{"profile", std::string(profile_name(config.profile))},
                  {"lookback", config.lookback},
                  {"hidden_size", config.hidden_size},
                  {"attention_heads", config.attention_heads},
                  {"graph_order", config.graph_order},
                  {"experts", config.experts},
                  {"periodicity", config.periodicity},
                  {"recent_window", config.recent_window},
                  {"horizon", frame.horizon()},
                  {"frequency", frame.frequency()}};
}

}  // namespace

std::string_view shard_phase_fingerprint_name(LsttnShardPhase phase) {
    switch (phase) {
        case LsttnShardPhase::Both:
            return "Both";
        case LsttnShardPhase::Pretrain:
            return "Pretrain";
        case LsttnShardPhase::Supervised:
            return "Supervised";
        case LsttnShardPhase::LocalAdaptation:
            return "LocalAdaptation";
    }
    // Reached only for a value outside the enumerators, which then fingerprints the same as Both.
    return "Both";
}

std::string canonical_json(const json::Value& value) { return json::to_text<json::Value>(value); }

// The hash covers the serialised text, so any change in key names or value formatting changes the
// fingerprint.
std::uint64_t json_fingerprint(const json::Value& value) { return length_prefixed_hash(canonical_json(value)); }

std::uint64_t frame_fingerprint(const GraphTemporalFrame& frame) {
    SipHash13 hasher;
    // Each list is preceded by its length and each string is ended with a 0xFF byte, so adjacent
    // fields cannot run together; ids "ab", "c" and "a", "bc" feed different bytes.
    hasher.write_u64(frame.node_ids().size());
    for (const std::string& id : frame.node_ids()) {
        hasher.write(id);
        hasher.write_byte(0xFF);
    }
    hasher.write_u64(frame.timestamps().size());
    for (const std::int64_t timestamp : frame.timestamps()) hasher.write_i64(timestamp);
    hasher.write_u64(frame.horizon());
    hasher.write(frame.frequency());
    hasher.write_byte(0xFF);
    const CsrAdjacency& adjacency = frame.adjacency();
    hasher.write_u64(adjacency.indptr.size());
    for (const std::uint64_t offset : adjacency.indptr) hasher.write_u64(offset);
    hasher.write_u64(adjacency.indices.size());
    for (const std::uint64_t index : adjacency.indices) hasher.write_u64(index);
    for (const auto& row : frame.target()) {
        for (const double value : row) hasher.write_f64(value);
    }
    // The order of these writes is part of the fingerprint; reordering them changes every frame
    // hash.
    for (const double weight : adjacency.data) hasher.write_f64(weight);
    if (frame.covariates()) {
        for (const double value : frame.covariates()->values) hasher.write_f64(value);
    }
    return hasher.finish();
}

RunFingerprints compute_run_fingerprints(const RunDescription& run) {
    const PaperGraphTransformerConfig& config = *run.config;
    const GraphTemporalFrame& frame = *run.frame;
    RunFingerprints out;
    // Every JSON build and serialisation sits inside this try, so a json::JsonError from any of
    // them surfaces as GeoStError::serialization.
    try {
        out.frame = frame_fingerprint(frame);
        out.architecture = json_fingerprint(architecture_value(config, frame));
        if (run.identity != nullptr) {
            const LsttnShardIdentity& identity = *run.identity;
            // The backbone hash covers only the id, equipment category and target unit, so shards
            // of one backbone share it regardless of their nodes or cutoff.
            out.backbone = json_fingerprint(Object{{"backbone_id", identity.backbone_id},
                                                   {"equipment_category", identity.equipment_category},
                                                   {"target_unit", identity.target_unit}});
            out.shard_data = json_fingerprint(Object{{"frame", out.frame},
                                                     {"graph_cutoff", identity.graph_cutoff},
                                                     {"node_registry", identity.node_registry_fingerprint},
                                                     {"shard_policy", identity.shard_policy_fingerprint}});
        } else {
            out.backbone = 0;
            // Without an identity, the shard data is the frame alone, and a backbone of 0 marks
            // the absence.
            out.shard_data = out.frame;
        }
        out.shared_state = run.shared_state_fingerprint;
        const json::Value epoch_value =
            run.identity != nullptr ? json::Value(run.identity->epoch) : json::Value(nullptr);
        // Mixes the phase name, the identity's epoch (null without one) and the training settings.
        // Changing the learning rate or batch size alters this hash but leaves the architecture
        // hash unchanged.
        out.epoch = json_fingerprint(Object{{"phase", std::string(shard_phase_fingerprint_name(run.phase))},
                                            {"epoch", epoch_value},
                                            {"epochs_per_pass", config.epochs},
                                            {"learning_rate", config.learning_rate},
                                            {"weight_decay", config.weight_decay},
                                            {"batch_size", config.batch_size},
                                            {"normalization", normalization_value(run.normalization)},
                                            {"shared_fingerprint", optional_u64(out.shared_state)}});
        // Stays null when the frame has no owner mask, which is distinct from an all-false array.
        json::Value owner_mask(nullptr);
        if (frame.owner_mask()) {
            Array flags;
            for (const bool owned : *frame.owner_mask()) flags.emplace_back(owned);
            owner_mask = std::move(flags);
        }
        // The record places the component hashes beside the full config and identity, so it
        // carries both the inputs and what was derived from them.
        out.config_json = canonical_json(
            Object{{"config", json::to_value(config)},
                   {"identity", run.identity != nullptr ? identity_value(*run.identity) : json::Value(nullptr)},
                   {"architecture_fingerprint", out.architecture},
                   {"backbone_fingerprint", out.backbone},
                   {"shard_data_fingerprint", out.shard_data},
                   {"epoch_fingerprint", out.epoch},
                   {"owner_mask", owner_mask},
                   {"normalization", normalization_value(run.normalization)},
                   {"shared_fingerprint", optional_u64(out.shared_state)}});
    } catch (const json::JsonError& error) {
        throw GeoStError::serialization(error.what());
    }
    return out;
}

// Unlike the backbone hash, this one leaves out backbone_id and adds the node registry and shard
// policy; without an identity it is 0.
std::uint64_t lsttn_warm_start_policy_fingerprint(const LsttnShardIdentity* identity) {
    if (identity == nullptr) return 0;
    return json_fingerprint(Object{{"equipment_category", identity->equipment_category},
                                   {"node_registry", identity->node_registry_fingerprint},
                                   {"shard_policy", identity->shard_policy_fingerprint},
                                   {"target_unit", identity->target_unit}});
}

}  // namespace ferrolinde::geo_st::lsttn
