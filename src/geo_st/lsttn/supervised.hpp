#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geo_st/backend_selection.hpp"
#include "geo_st/csr_adjacency.hpp"
#include "geo_st/graph_temporal_frame.hpp"
#include "geo_st/lsttn/forward.hpp"
#include "geo_st/lsttn/profile.hpp"
#include "geo_st/lsttn/state.hpp"
#include "geo_st/lsttn/tape.hpp"

namespace ferrolinde::geo_st::lsttn {

// The frame's masks and weights as the losses read them, each optional, indexed by absolute time
// step and node.
struct WindowMasks {
    const BoolRows* target_mask = nullptr;
    const BoolRows* imputed_mask = nullptr;
    const std::vector<bool>* owner_mask = nullptr;
    const Rows* target_weights = nullptr;

    // An entry takes part in a loss when its target mask is true (or absent), its imputed mask is
    // not true and its node is owned (or there is no owner mask).
    bool included(std::size_t row, std::size_t node) const;
    // The entry's weight: target_weights at it, or 1.
    double weight(std::size_t row, std::size_t node) const;
};

// The sum of the weights of the included entries of one row over the nodes [begin, end).
double window_target_weight_sum(const WindowMasks& masks, std::size_t row, std::size_t begin, std::size_t end);

struct HeldOutEnvironment {
    bool active = false;
    std::uint64_t environment = 0;
};

// One complete optimizer step on one window, for every profile except long_short_fusion: records the
// forward pass with its values, the mean squared error of the included entries of the horizon × node
// grid (`included[h][n]`; an empty list includes every entry) over their count (at least 1), and for
// heterogeneous_mo_e the expert load-balancing term 0.01·E·Σ_e mean_e²; then the reverse sweep and
// `lsttn_adamw_step`. Returns the loss before the update. `targets[h][n]` are the normalised changes
// from the window's last input row. Only the AdamW step can fail (InvalidBackend).
double lsttn_supervised_train(TrainableGraphTransformerState& state, GraphTransformerProfile profile,
                              std::span<const std::vector<double>> window_rows, std::uint64_t window_length,
                              const CsrAdjacency& adjacency, double learning_rate, double weight_decay,
                              const Rows& targets, const BoolRows& included, HeldOutEnvironment held_out,
                              std::uint64_t window_start, const ComputeBackendSelection& backend);

// What every long_short_fusion window worker of a fit reads, shared and immutable.
struct WindowContext {
    std::uint64_t window_length = 0;                      // the lookback
    std::span<const std::uint64_t> starts;                 // every supervised window start, ascending
    const TrainableGraphTransformerState* state = nullptr;
    std::span<const std::vector<double>> history;          // the normalised input panel
    const CsrAdjacency* adjacency = nullptr;               // row-normalised
    std::span<const std::vector<double>> targets;          // the normalised target panel
    WindowMasks masks;
    const std::vector<LongTermStates>* cache = nullptr;    // per start, when the fit built it
    std::optional<std::span<const std::vector<double>>> time_of_day;
};

// The long_short_fusion window worker: the window's long-term patches (from the cache, or encoded on
// the CPU), the forward pass with dropout, the weighted absolute loss in target units and its
// gradient (one entry per parameter). Changes nothing.
std::pair<double, std::vector<double>> lsttn_window_loss_and_gradient(std::uint64_t start,
                                                                      const WindowContext& context);

// What one window worker keeps from window to window: the tape's nodes and the adjoints of the
// reverse sweep. Every window clears them before use, so the results do not depend on which
// workspace (or which earlier window) a window gets.
struct WindowWorkspace {
    ActivationTape tape;
    std::vector<double> adjoint;
};

// The same worker recording into a reused workspace: writes the gradient (one entry per parameter)
// into `gradient` and returns the loss.
double lsttn_window_loss_and_gradient(std::uint64_t start, const WindowContext& context, WindowWorkspace& workspace,
                                      std::span<double> gradient);

// The loss of the long_short_fusion window worker, recorded on top of its forward pass: for each
// included entry of the target rows first_row + h with a nonzero weight w, sqrt((target_scale ·
// (prediction - target))² + 1e-12) · w / max(W, 1), W being the window's included weight. Returns
// the loss node.
NodeId record_window_absolute_loss(ActivationTape& tape, const std::vector<NodeIds>& predictions,
                                   std::span<const std::vector<double>> target_panel, std::size_t first_row,
                                   const WindowMasks& masks, std::uint64_t nodes, std::uint64_t horizons,
                                   double target_scale);

}  // namespace ferrolinde::geo_st::lsttn
