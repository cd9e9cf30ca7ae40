#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/csr_adjacency.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/lsttn/checkpoint.hpp"
#include "geo_st/lsttn/config.hpp"
#include "geo_st/lsttn/fingerprint.hpp"
#include "geo_st/lsttn/fit_options.hpp"
#include "geo_st/lsttn/forward.hpp"
#include "geo_st/lsttn/state.hpp"

// The training schedule of a fit: masked-patch pretraining, the frozen patch cache, the
// long_short_fusion mini-batches and the window steps of the other profiles, with the progress
// counters, the checkpoints written as it goes and the resume skips.
namespace ferrolinde::geo_st::lsttn {

// The frozen patch cache holds at most this many f32 values (512 MiB); a larger one is not built
// and every window encodes its own patches instead.
inline constexpr std::uint64_t kFrozenPatchCacheValues = 134217728;

struct FrozenPatchCachePlan {
    std::uint64_t values = 0;  // windows × (lookback / patch width) × nodes × hidden, saturating
    std::uint64_t bytes = 0;   // 4 per value, saturating
    bool build = false;        // values <= kFrozenPatchCacheValues
};

FrozenPatchCachePlan frozen_patch_cache_plan(std::uint64_t windows, std::uint64_t lookback, std::uint64_t patch_width,
                                             std::uint64_t nodes, std::uint64_t hidden);

// The line the fit writes to the standard error stream about the cache.
std::string frozen_patch_cache_line(const FrozenPatchCachePlan& plan, std::uint64_t windows);

// Everything one fit trains with; the state is the one being trained.
struct FitRun {
    const PaperGraphTransformerConfig* config = nullptr;
    const GraphTemporalFrame* frame = nullptr;
    const FitOptions* options = nullptr;
    ComputeBackendSelection backend;
    Rows input_panel;
    Rows target_panel;
    std::optional<Rows> time_features;
    CsrAdjacency adjacency;
    RunFingerprints fingerprints;
    TrainableGraphTransformerState state;
    std::vector<std::uint64_t> division;  // spatial_shift_graphon_mo_e environments
    std::uint64_t pretraining_completed = 0;
    std::uint64_t supervised_completed = 0;  // mini-batches (long_short_fusion) or windows
    std::uint64_t steps_taken = 0;           // training steps this run took
    std::uint64_t frozen_cache_values = 0;   // f32 values of the cache this run built
    std::uint64_t tape_node_budget = 0;

    // Saves a checkpoint when the fit has a path.
    void save_checkpoint(bool complete) const;
    // Called before every training step: stops for an interrupt or at the test step limit.
    void begin_step();
    // Called after every update: a step whose parameters or moments are no longer finite (a
    // learning rate so large that the update overflows) ends the fit before anything is saved,
    // "LSTTN fit produced non-finite parameters".
    void end_step() const;
};

// Pretraining epochs and window starts, skipping the steps a checkpoint already holds.
void pretrain_long_history(FitRun& run);

// The frozen patch cache, then the mini-batches of long_short_fusion.
void train_long_short_batches(FitRun& run);

// The window steps of the other profiles, an epoch checkpoint after every epoch that trained.
void train_windows(FitRun& run);

}  // namespace ferrolinde::geo_st::lsttn
