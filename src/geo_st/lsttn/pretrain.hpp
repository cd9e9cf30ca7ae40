#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/lsttn/state.hpp"
#include "geo_st/lsttn/tape_blocks.hpp"

// Masked-patch pretraining of the long-term patch encoder of long_short_fusion: three quarters of a
// long-history window's patches are hidden, the encoder sees the rest, and a one-layer decoder fed
// with the encoded visible patches and a learned mask token at each hidden position reconstructs
// the hidden values. The loss is the smoothed mean absolute error in target units over the
// observed hidden values; the step is recorded on tapes of at most 16 nodes and applied as one
// AdamW step per window.
namespace ferrolinde::geo_st::lsttn {

// min(g - 1, ceil(3g / 4)): 2 -> 1, 3 -> 2, 4 -> 3, 8 -> 6, 10 -> 8.
inline std::uint64_t masked_patch_count(std::uint64_t patches) {
    if (patches == 0) return 0;
    const std::uint64_t ceiling = (3 * patches + 3) / 4;
    return ceiling < patches - 1 ? ceiling : patches - 1;
}

// The hidden patches of a window of g patches for a state at `steps`, ascending: the first
// masked_patch_count(g) entries of a xorshift shuffle seeded by steps XOR 0x9e3779b97f4a7c15.
std::vector<std::uint64_t> masked_patches(std::uint64_t steps, std::uint64_t patches);

// Nodes of one pretraining tape.
inline constexpr std::uint64_t kPretrainNodeChunk = 16;

// The offsets of one encoder layer's six parameter slices.
struct EncoderLayerOffsets {
    NodeId query;
    NodeId key;
    NodeId value;
    NodeId output;
    NodeId feed_forward;  // W1 (H × 4H), b1, W2 (4H × H), b2
    NodeId norms;         // gamma1, beta1, gamma2, beta2
};

// One post-norm encoder layer over the tokens, recorded with dropout active (rate 0.1 on the
// attention weights and both residual branches); returns the output tokens.
TapeVectors tape_encoder_layer(ActivationTape& tape, const TapeVectors& tokens, const EncoderLayerOffsets& offsets,
                               std::size_t hidden, std::size_t heads, std::uint64_t seed);

// One pretraining step over one window of `rows` (T rows of N normalised values; T a multiple of
// the patch width and at least two patches, else InvalidFrame). Returns the window's loss before
// the update; updates the parameters, moments and counters through `lsttn_adamw_step`.
double lsttn_pretrain_masked_patches(TrainableGraphTransformerState& state, std::span<const std::vector<double>> rows,
                                     const ComputeBackendSelection& backend, double learning_rate, double weight_decay);

}  // namespace ferrolinde::geo_st::lsttn
