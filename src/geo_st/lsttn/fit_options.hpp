#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One node-independent segment of a shared state.
struct LsttnSharedSegment {
    std::string name;
    std::vector<double> parameters;
    std::vector<double> first_moment;
    std::vector<double> second_moment;

    bool operator==(const LsttnSharedSegment&) const = default;
};

// The node-independent part of a trained state that shards exchange.
struct LsttnSharedState {
    std::uint32_t version = 2;
    std::uint64_t architecture_fingerprint = 0;
    std::uint64_t backbone_fingerprint = 0;
    std::uint64_t hidden = 0;
    std::uint64_t attention_heads = 0;
    std::uint64_t periodicity = 0;
    std::uint64_t recent_window = 0;
    std::uint64_t context_window = 0;
    std::uint64_t horizons = 0;
    std::uint64_t experts = 0;
    std::uint64_t graph_order = 0;
    std::uint64_t steps = 0;
    double target_mean = 0.0;
    double target_scale = 1.0;
    std::vector<LsttnSharedSegment> segments;

    bool operator==(const LsttnSharedState&) const = default;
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
