#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/lsttn/forward.hpp"
#include "geo_st/lsttn/layout.hpp"
#include "geo_st/lsttn/state.hpp"

// The long-term patch encoder of long_short_fusion (the frozen masked-subseries transformer): each
// node's window is cut into patches of `patch_width` steps, embedded with a learned projection and
// a learned position, and passed through four post-norm multi-head self-attention layers over that
// node's patches. It computes in plain 64-bit arithmetic, never on a tape: after pretraining its
// outputs enter the forward pass as constants.
namespace ferrolinde::geo_st::lsttn {

// Rows of a small dense matrix.
using MatrixRows = std::vector<std::vector<double>>;

// The H embedded values of patch p of one node: sqrt(H)·(bias + Σ_k W[k·H + i]·row[pw·p + k][node] +
// position[(p mod patch_count)·H + i]).
std::vector<double> embed_patch(const TrainableGraphTransformerState& state, const LsttnParameterLayout& layout,
                                std::span<const std::vector<double>> rows, std::size_t node, std::size_t patch);

// Each row normalised by its population variance (epsilon 1e-5), then scaled by gamma at
// [offset, offset + w) and shifted by beta at [offset + w, offset + 2w), w the first row's length.
// With a selection other than "cpu" and at least 16384 values it runs on the accelerator in f32.
MatrixRows layer_norm_rows(std::span<const double> parameters, std::uint64_t offset, const MatrixRows& rows,
                           const ComputeBackendSelection* backend);

// The n_p = T / patch_width encoded patches of one node, n_p rows of H.
MatrixRows encode_node_patches(const TrainableGraphTransformerState& state, const LsttnParameterLayout& layout,
                               std::span<const std::vector<double>> rows, std::size_t node,
                               const ComputeBackendSelection* backend);

// Every node encoded (in parallel, one task per node, collected in node order), then reordered to
// [patch][node] and narrowed to f32. The first failure in node order is raised; accelerator
// refusals are InvalidBackend.
LongTermStates encode_frozen_patches(const TrainableGraphTransformerState& state,
                                     std::span<const std::vector<double>> rows, const ComputeBackendSelection* backend);

}  // namespace ferrolinde::geo_st::lsttn
