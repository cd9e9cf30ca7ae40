#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "geo_st/lsttn/layout.hpp"

namespace ferrolinde::geo_st::lsttn {

struct LsttnSharedState;

// [start, end) index ranges into the full parameter vector.
using LocalParameterRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// All trainable parameters in one flat vector cut by `LsttnParameterLayout`, with the AdamW moments,
// the step counters, the identity fingerprints and the dimensions the vector was built for.
struct TrainableGraphTransformerState {
    std::vector<double> parameters;
    std::vector<double> first_moment;
    std::vector<double> second_moment;
    std::uint64_t steps = 0;
    std::uint64_t shared_steps = 0;
    std::uint64_t local_steps = 0;
    std::uint64_t architecture_fingerprint = 0;       // 0: not yet bound
    std::uint64_t backbone_fingerprint = 0;           // 0: not yet bound, or no shard identity
    std::uint64_t shard_data_fingerprint = 0;         // 0: not yet bound
    std::uint64_t warm_start_policy_fingerprint = 0;  // 0: no shard identity
    std::uint64_t nodes = 0;
    std::uint64_t hidden = 0;
    std::uint64_t attention_heads = 0;
    std::uint64_t periodicity = 0;
    std::uint64_t recent_window = 0;
    std::uint64_t context_window = 0;
    std::uint64_t horizons = 0;
    std::uint64_t experts = 0;
    std::uint64_t graph_order = 0;
    std::uint64_t periodic_short_lag = 0;  // 1 when the last fit's frequency was weekly
    double target_scale = 1.0;
    double normalized_zero = 0.0;  // the normalised value of a raw zero
    // Present only in the compact shard-local form: the [start, end) ranges the vectors hold.
    std::optional<LocalParameterRanges> local_parameter_ranges;
    // Run-time flags of the fit, never written: the segmented update of shard phases, and shared
    // segments left unchanged in local adaptation.
    bool segmented_update = false;
    bool shared_frozen = false;

    LayoutDimensions layout_dimensions() const {
        return LayoutDimensions{nodes, hidden, horizons, experts, graph_order, periodicity, context_window};
    }
    LsttnParameterLayout layout() const { return lsttn_parameter_layout(layout_dimensions()); }

    // Copies the five shared segments of `shared` into this full state and takes over its step
    // count: `shared_steps` becomes the shared `steps`, `steps` the largest of the old `steps`, the
    // shared `steps` and `local_steps`. The version, fingerprints and dimensions must match and
    // every segment must carry the layout's name and length; otherwise InvalidFrame, with the state
    // unchanged. The node count is not compared, nor the shared normalisation applied.
    void apply_shared_state(const LsttnSharedState& shared);
    // Shrinks this full state to the compact shard-local form: the three vectors keep only their
    // values over `lsttn_local_parameter_ranges`, concatenated, and the ranges are recorded.
    void retain_local_parameters();
    // Grows a compact shard-local state back to the full layout, zeros outside the stored ranges
    // (later ranges win where ranges overlap); a full state is left as it is. The range list is
    // removed whatever the outcome; InvalidFrame "compact shard-local LSTTN state is incompatible"
    // when the ranges do not cover the stored values or leave the layout.
    void expand_local_parameters();

    bool operator==(const TrainableGraphTransformerState&) const = default;
};

// The dimensions of a fresh state, in the order `init_trainable_state` takes them.
struct StateDimensions {
    std::uint64_t nodes = 0;
    std::uint64_t hidden = 0;
    std::uint64_t attention_heads = 0;
    std::uint64_t periodicity = 0;
    std::uint64_t recent_window = 0;
    std::uint64_t context_window = 0;
    std::uint64_t horizons = 0;
    std::uint64_t experts = 0;
    std::uint64_t graph_order = 0;
};

// The seed of the parameter stream (hexadecimal 5354474D4F45).
inline constexpr std::uint64_t kInitialParameterSeed = 91621438607173ULL;

// The initial state: parameters drawn in index order from the xorshift64 stream scaled to
// [-0.04, 0.04], every layer-norm gain set to 1.0, zero moments, counters and fingerprints.
// Identical for identical dimensions.
TrainableGraphTransformerState init_trainable_state(const StateDimensions& dimensions);

// The values a stored state (a model file, a checkpoint) hands to prediction or to a continued
// training: parameters and both moments finite, no second moment negative. InvalidFrame "invalid
// LSTTN state: trainable_state {vector} must be finite" (or "... must not be negative").
void check_trainable_values(const TrainableGraphTransformerState& state);

// The five shared segments of the state's own layout, in order.
std::array<SharedSegmentRange, 5> lsttn_shared_segment_layout(const TrainableGraphTransformerState& state);

// vector[start, end) = 0 for every shared segment of the state's layout.
void zero_shared_segment_entries(const TrainableGraphTransformerState& state, std::span<double> vector);

// vector[o0, o8) and vector[o31, o45) = 0: the ranges the frozen patch encoder owns.
void zero_frozen_encoder_entries(const LsttnParameterLayout& layout, std::span<double> vector);

// Scales the vector to Euclidean norm 3 when its norm is above 3 (squares summed in index order
// from -0.0); a norm of exactly 3 or NaN leaves it unchanged.
void clip_gradient_norm(std::span<double> vector);

}  // namespace ferrolinde::geo_st::lsttn
