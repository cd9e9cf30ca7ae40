#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "geo_st/lsttn/state.hpp"

// The split of the flat parameter vector that shard training rests on: five node-independent
// segments travel between shards in an `LsttnSharedState`; the node-dependent gaps between them
// (the local ranges) stay with their shard.
namespace ferrolinde::geo_st::lsttn {

inline constexpr std::uint32_t kSharedStateVersion = 2;

// One node-independent segment of a shared state.
struct LsttnSharedSegment {
    std::string name;
    std::vector<double> parameters;
    std::vector<double> first_moment;
    std::vector<double> second_moment;

    bool operator==(const LsttnSharedSegment&) const = default;
};

// The node-independent part of a trained state that shards exchange. It holds no node count and
// no local value, so it fits every shard of the same architecture.
struct LsttnSharedState {
    std::uint32_t version = kSharedStateVersion;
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
    std::uint64_t steps = 0;  // the source state's `shared_steps`
    double target_mean = 0.0;
    double target_scale = 1.0;
    std::vector<LsttnSharedSegment> segments;

    bool operator==(const LsttnSharedState&) const = default;

    // Version 2, the state's fingerprints, dimensions and `shared_steps`, the given normalisation,
    // and copies of the state's three vectors over each shared segment in layout order. The state
    // must hold the full layout.
    static LsttnSharedState from_trainable_state(const TrainableGraphTransformerState& state, double target_mean,
                                                 double target_scale);
};

// The values a shared state read from a file or a round text hands on: every parameter and moment
// finite, no second moment negative. InvalidFrame "invalid LSTTN shared state: segment {name}
// {vector} must be finite" (or "... must not be negative") otherwise.
void check_shared_state_values(const LsttnSharedState& shared);

// The non-empty gaps before, between and after the shared segments of the state's layout,
// ascending.
LocalParameterRanges lsttn_local_parameter_ranges(const TrainableGraphTransformerState& state);

// The digest of the shared state's own compact JSON text (length-prefixed, zero-key SipHash-1-3).
std::uint64_t lsttn_shared_state_fingerprint(const LsttnSharedState& shared);

}  // namespace ferrolinde::geo_st::lsttn
