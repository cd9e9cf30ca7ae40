#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geo_st/csr_adjacency.hpp"
#include "geo_st/lsttn/profile.hpp"
#include "geo_st/lsttn/state.hpp"
#include "geo_st/lsttn/tape.hpp"

namespace ferrolinde::geo_st::lsttn {

// Per long-term patch, per node: the H hidden values of the frozen patch encoder.
using LongTermStates = std::vector<std::vector<std::vector<float>>>;

// What one forward pass reads besides the trainable state. The window and the graph are borrowed
// from the caller for the duration of the call.
struct ForwardInput {
    bool held_out_active = false;            // the episodic held-out step of spatial_shift_graphon_mo_e
    std::uint64_t held_out_environment = 0;  // the expert treated as held out
    GraphTransformerProfile profile = GraphTransformerProfile::HeterogeneousMoE;
    std::span<const std::vector<double>> window_rows;  // T rows of N normalised values, oldest first
    std::uint64_t window_length = 0;                   // T
    const CsrAdjacency* adjacency = nullptr;           // row-normalised; row i gathers from its columns
    std::uint64_t origin_step = 0;                     // absolute step of the window's first row
    const LongTermStates* long_term_states = nullptr;  // long_short_fusion only
    std::optional<std::span<const std::vector<double>>> time_of_day_rows;
    bool defer_values = false;  // record structure only; the accelerator evaluates the graph
    bool training = false;      // enables the dropout of the long_short_fusion stages
};

struct ForwardOutput {
    std::vector<NodeIds> predictions;  // predictions[i][h]: node i, horizon step h (normalised units)
    std::vector<NodeIds> gate_lists;   // heterogeneous_mo_e: per node the temporal, then spatial router
    ActivationTape tape;
};

// Records one forecast window on a fresh tape whose first nodes are the state's parameters.
// Reads the state, writes nothing else; no error result (index faults are internal: callers pass
// a window and graph that match the state).
ForwardOutput lsttn_forward(const TrainableGraphTransformerState& state, const ForwardInput& input);

// The same, recorded into `storage` after clearing it: the tape in the output is that storage,
// emptied and refilled, so a caller that hands the tape back for the next window records every
// window into the same memory.
ForwardOutput lsttn_forward(const TrainableGraphTransformerState& state, const ForwardInput& input,
                            ActivationTape&& storage);

}  // namespace ferrolinde::geo_st::lsttn
