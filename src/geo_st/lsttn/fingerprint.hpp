#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/lsttn/config.hpp"
#include "geo_st/lsttn/fit_options.hpp"
#include "json/value.hpp"

// The 64-bit fingerprints that bind a trained state, a checkpoint and a shared state to the model,
// data and run they were made for. Each is the SipHash-1-3 digest (zero key) of a length-prefixed
// canonical JSON text, or of the frame's raw data.
namespace ferrolinde::geo_st::lsttn {

// The canonical text of a generic value: compact, object keys in ascending byte order, floats in
// their shortest round-trip form ("0.01", "1e-6", "1.5e+16"), non-finite floats as null.
std::string canonical_json(const json::Value& value);

// The digest of [len(T) as 8 little-endian bytes] ‖ T with T = canonical_json(value).
std::uint64_t json_fingerprint(const json::Value& value);

// The digest of the frame's node ids, timestamps, horizon, frequency, CSR offsets and indices,
// targets, edge weights and covariates (masks, weights and covariate roles do not enter it).
std::uint64_t frame_fingerprint(const GraphTemporalFrame& frame);

// Everything one fit computes before it chooses its starting state.
struct RunFingerprints {
    std::uint64_t frame = 0;
    std::uint64_t architecture = 0;
    std::uint64_t backbone = 0;     // 0 without a shard identity
    std::uint64_t shard_data = 0;   // the frame fingerprint without a shard identity
    std::optional<std::uint64_t> shared_state;
    std::uint64_t epoch = 0;
    std::string config_json;        // a record of the run for checkpoints; never compared
};

struct RunDescription {
    const PaperGraphTransformerConfig* config = nullptr;
    const GraphTemporalFrame* frame = nullptr;
    LsttnShardPhase phase = LsttnShardPhase::Both;
    const LsttnShardIdentity* identity = nullptr;
    std::optional<std::uint64_t> shared_state_fingerprint;  // of the base shared state, when given
    std::pair<double, double> normalization;                // (mean, scale) in force
};

RunFingerprints compute_run_fingerprints(const RunDescription& run);

// json_fingerprint of {"equipment_category", "node_registry", "shard_policy", "target_unit"}; 0
// without an identity.
std::uint64_t lsttn_warm_start_policy_fingerprint(const LsttnShardIdentity* identity);

}  // namespace ferrolinde::geo_st::lsttn
