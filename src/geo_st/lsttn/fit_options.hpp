#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geo_st/lsttn/shared_state.hpp"
#include "geo_st/lsttn/state.hpp"

namespace ferrolinde::geo_st::lsttn {

// What a fit trains: both phases (a plain fit), or one phase of a shard round.
enum class LsttnShardPhase : std::uint8_t { Both = 0, Pretrain = 1, Supervised = 2, LocalAdaptation = 3 };

// The phase as the epoch fingerprint names it ("Both", "Pretrain", "Supervised", "LocalAdaptation").
std::string_view shard_phase_fingerprint_name(LsttnShardPhase phase);

// Who a shard belongs to and which data it was cut from.
struct LsttnShardIdentity {
    std::string backbone_id;
    std::string equipment_category;
    std::string target_unit;
    std::string node_registry_fingerprint;
    std::string graph_cutoff;
    std::string shard_policy_fingerprint;
    std::uint64_t epoch = 0;

    bool operator==(const LsttnShardIdentity&) const = default;
};

// The options of `fit_with_options`; a plain fit leaves them all absent with phase Both.
struct FitOptions {
    std::optional<std::string> checkpoint_path;
    std::optional<TrainableGraphTransformerState> warm_state;   // consumed by the fit
    std::optional<LsttnSharedState> base_shared_state;
    LsttnShardPhase phase = LsttnShardPhase::Both;
    std::optional<std::pair<double, double>> normalization;    // (mean, scale)
    std::optional<LsttnShardIdentity> identity;
    // The largest tape a training step may record; absent: `default_tape_node_budget()`.
    std::optional<std::uint64_t> tape_node_budget;
    // Tests only: the fit stops with an error before its (limit + 1)-th training step (pretraining
    // step, mini-batch or window), as an interrupted run would, its checkpoints left behind.
    std::optional<std::uint64_t> test_step_limit;
};

}  // namespace ferrolinde::geo_st::lsttn
