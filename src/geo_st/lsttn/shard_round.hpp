#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/lsttn/fit_options.hpp"
#include "geo_st/lsttn/forecaster.hpp"
#include "geo_st/lsttn/shared_state.hpp"

// Shard rounds: each shard trains its own forecaster from the coordinator's shared-state file and
// returns a round record; the coordinator merges the rounds into the next shared state.
namespace ferrolinde::geo_st::lsttn {

inline constexpr std::uint32_t kSharedRoundVersion = 1;

// One shard's result for one round.
struct LsttnSharedRound {
    std::uint32_t version = kSharedRoundVersion;
    std::string shard_id;  // the identity's node_registry_fingerprint
    double objective_weight = 1.0;
    std::uint64_t base_shared_hash = 0;  // hash of the shared-state file the round started from; 0: none
    LsttnSharedState shared;

    bool operator==(const LsttnSharedRound&) const = default;
};

// "both", "pretrain", "supervised" or "local_adaptation", matched exactly; InvalidFrame
// "unknown LSTTN shard training phase {}" with the text quoted otherwise.
LsttnShardPhase parse_lsttn_shard_phase(std::string_view text);

// The identity from its JSON text; InvalidFrame "invalid LSTTN shard identity: {}" with the JSON
// reader's message otherwise.
LsttnShardIdentity parse_lsttn_shard_identity(std::string_view text);

// The arguments of one round as the caller gives them.
struct ShardRoundRequest {
    std::string shared_state_path;  // read when it names a regular file; otherwise no base
    std::string checkpoint_path;    // must not be empty
    std::string identity_json;
    double objective_weight = 1.0;
    std::string phase = "supervised";
    std::optional<std::pair<double, double>> normalization;  // (mean, scale), used without a base
};

// A round's trained model and its record as compact JSON text.
struct LsttnShardRoundResult {
    PaperGraphTransformerForecaster model;
    std::string round_json;
};

// Checks the request, reads the base shared state, trains a copy of the model from its current
// state with the base applied, and returns the trained model with the round record; `model` is
// only read (the round's checkpoints are written as it trains).
LsttnShardRoundResult lsttn_shard_round(const PaperGraphTransformerForecaster& model, const GraphTemporalFrame& frame,
                                        const ShardRoundRequest& request);

// The same, installing the trained model: a failed round leaves the model whole.
std::string run_lsttn_shard_round(PaperGraphTransformerForecaster& model, const GraphTemporalFrame& frame,
                                  const ShardRoundRequest& request);

// Merges round texts that all start from the base with hash `expected_base_hash`: sorted by shard
// id, each segment value becomes Σ (x_k × w_k) / W over the rounds in that order, W = Σ w_k. The
// version, fingerprints, dimensions, step count and normalisation come from the round with the
// smallest shard id; every round must carry the same normalisation and segment lengths. Returns
// the merged shared state as compact JSON text.
std::string reduce_lsttn_shard_rounds(const std::vector<std::string>& rounds, std::uint64_t expected_base_hash);

}  // namespace ferrolinde::geo_st::lsttn
