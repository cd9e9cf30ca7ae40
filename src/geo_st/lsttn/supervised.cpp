/*
 * Builds training losses on an activation tape and turns them into gradients.
 * `lsttn_supervised_train` runs a training forward pass and records a masked mean squared error,
 * plus an expert-balance term for the mixture profile. It then takes the tape gradient and applies
 * one AdamW step to the state. The window functions instead record a smoothed, weighted absolute
 * error for one window of a history and fill a gradient the caller owns, leaving any update to the
 * caller. `WindowMasks` decides which (row, node) entries count and with what weight.
 */
#include "geo_st/lsttn/supervised.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "geo_st/lsttn/adamw.hpp"
#include "geo_st/lsttn/forward.hpp"
#include "geo_st/lsttn/gradients.hpp"
#include "geo_st/lsttn/patch_encoder.hpp"
#include "base/error.hpp"

namespace ferrolinde::geo_st::lsttn {

namespace {

// An empty mask includes every entry. Otherwise `included[step][node]` must exist for each step
// and node the loops visit.
bool entry_included(const BoolRows& included, std::size_t step, std::size_t node) {
    return included.empty() || included[step][node];
}

}  // namespace

// An entry drops out when its target mask is false, its imputed mask is true, or its node is not
// owned. A null mask imposes no condition.
bool WindowMasks::included(std::size_t row, std::size_t node) const {
    if (target_mask != nullptr && !(*target_mask)[row][node]) return false;
    if (imputed_mask != nullptr && (*imputed_mask)[row][node]) return false;
    return owner_mask == nullptr || (*owner_mask)[node];
}

double WindowMasks::weight(std::size_t row, std::size_t node) const {
    return target_weights == nullptr ? 1.0 : (*target_weights)[row][node];
}

// Sums the weights of included nodes in [begin, end) for one row. Excluded nodes add nothing,
// whatever their weight.
double window_target_weight_sum(const WindowMasks& masks, std::size_t row, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    for (std::size_t node = begin; node < end; ++node) {
        sum += masks.included(row, node) ? masks.weight(row, node) : 0.0;
    }
    return sum;
}

double lsttn_supervised_train(TrainableGraphTransformerState& state, GraphTransformerProfile profile,
                              std::span<const std::vector<double>> window_rows, std::uint64_t window_length,
                              const CsrAdjacency& adjacency, double learning_rate, double weight_decay,
                              const Rows& targets, const BoolRows& included, HeldOutEnvironment held_out,
                              std::uint64_t window_start, const ComputeBackendSelection& backend) {
    ForwardInput input;
    input.held_out_active = held_out.active;
    input.held_out_environment = held_out.environment;
    input.profile = profile;
    input.window_rows = window_rows;
    input.window_length = window_length;
    input.adjacency = &adjacency;
    input.origin_step = window_start;
    input.training = true;
    ForwardOutput output = lsttn_forward(state, input);
    ActivationTape& tape = output.tape;

    // Both counts are clamped to what predictions and targets actually hold, so the loops index
    // neither past its end.
    const std::size_t nodes = std::min<std::size_t>(state.nodes, output.predictions.size());
    const std::size_t horizons = std::min<std::size_t>(state.horizons, targets.size());
    // Masked, imputed and foreign entries take no part, and the mean runs over those that do.
    std::uint64_t count = 0;
    for (std::size_t node = 0; node < nodes; ++node) {
        for (std::size_t step = 0; step < horizons; ++step) count += entry_included(included, step, node) ? 1 : 0;
    }
    NodeId loss = tape_constant(tape, 0.0);
    // A count of 0 is raised to 1, so the loss stays 0 instead of dividing by zero. With 6
    // included entries, each squared error is weighted by 1/6.
    const NodeId inverse_count = tape_constant(tape, 1.0 / static_cast<double>(std::max<std::uint64_t>(count, 1)));
    for (std::size_t node = 0; node < nodes; ++node) {
        for (std::size_t step = 0; step < horizons; ++step) {
            if (!entry_included(included, step, node)) continue;
            const NodeId negated_target = tape_constant(tape, -targets[step][node]);
            const NodeId error = tape_add(tape, output.predictions[node][step], negated_target);
            const NodeId square = tape_mul(tape, error, error);
            const NodeId part = tape_mul(tape, square, inverse_count);
            loss = tape_add(tape, loss, part);
        }
    }
    // Each expert adds 0.01 · experts · (mean gate over all gate lists)². For example, two experts
    // with every gate at 0.5 add 0.01 · 2 · 0.25 = 0.005 each, 0.01 in total. Each gate list must
    // hold one gate per expert.
    if (profile == GraphTransformerProfile::HeterogeneousMoE && !output.gate_lists.empty()) {
        const NodeId list_count = tape_constant(tape, static_cast<double>(output.gate_lists.size()));
        const NodeId experts = tape_constant(tape, static_cast<double>(state.experts));
        const NodeId strength = tape_constant(tape, 0.01);
        for (std::size_t expert = 0; expert < state.experts; ++expert) {
            NodeId sum = tape_constant(tape, 0.0);
            for (const NodeIds& gates : output.gate_lists) sum = tape_add(tape, sum, gates[expert]);
            const NodeId mean = tape_div(tape, sum, list_count);
            const NodeId square = tape_mul(tape, mean, mean);
            const NodeId scaled = tape_mul(tape, experts, square);
            const NodeId term = tape_mul(tape, strength, scaled);
            loss = tape_add(tape, loss, term);
        }
    }

    // The value is read before the AdamW step changes the parameters, so the returned loss belongs
    // to the parameters before this update.
    const double value = tape.value(loss);
    const std::vector<double> gradient = tape_gradients(tape, loss, state.parameters.size());
    lsttn_adamw_step(state, gradient, backend, learning_rate, weight_decay);
    return value;
}

std::pair<double, std::vector<double>> lsttn_window_loss_and_gradient(std::uint64_t start,
                                                                      const WindowContext& context) {
    // This overload allocates a fresh workspace and a zeroed gradient on every call. The workspace
    // overload lets a worker reuse both across windows.
    WindowWorkspace workspace;
    std::vector<double> gradient(context.state->parameters.size(), 0.0);
    const double loss = lsttn_window_loss_and_gradient(start, context, workspace, gradient);
    return {loss, std::move(gradient)};
}

double lsttn_window_loss_and_gradient(std::uint64_t start, const WindowContext& context, WindowWorkspace& workspace,
                                      std::span<double> gradient) {
    const TrainableGraphTransformerState& state = *context.state;
    FL_ENSURE(gradient.size() == state.parameters.size(), "an LSTTN window gradient has one entry per parameter");
    // `starts` must be sorted ascending for the binary search. The found position indexes the
    // cache, so both lists must be in the same order.
    const auto found = std::lower_bound(context.starts.begin(), context.starts.end(), start);
    FL_ENSURE(found != context.starts.end() && *found == start, "supervised start has a frozen MST cache entry");
    const std::size_t position = static_cast<std::size_t>(found - context.starts.begin());
    const std::size_t length = static_cast<std::size_t>(context.window_length);
    // The window covers rows [start, start + length). Its targets begin at row start + length, the
    // first row after the window.
    const std::span<const std::vector<double>> window = context.history.subspan(start, length);
    LongTermStates encoded;
    const LongTermStates* patches = nullptr;
    // A cache supplies patches computed beforehand. Without one, the frozen encoder runs on this
    // window now.
    if (context.cache != nullptr) {
        patches = &context.cache->at(position);
    } else {
        encoded = encode_frozen_patches(state, window, nullptr);
        patches = &encoded;
    }
    ForwardInput input;
    input.profile = GraphTransformerProfile::LongShortFusion;
    input.window_rows = window;
    input.window_length = context.window_length;
    input.adjacency = context.adjacency;
    input.origin_step = start;
    input.long_term_states = patches;
    if (context.time_of_day) input.time_of_day_rows = context.time_of_day->subspan(start);
    input.training = true;
    // The workspace tape is moved into the forward pass and only returned after the gradient is
    // taken. Between those points `workspace.tape` must not be used.
    ForwardOutput output = lsttn_forward(state, input, std::move(workspace.tape));
    const NodeId loss = record_window_absolute_loss(output.tape, output.predictions, context.targets, start + length,
                                                    context.masks, state.nodes, state.horizons, state.target_scale);
    const double value = output.tape.value(loss);
    tape_gradients_into(output.tape, loss, workspace.adjoint, gradient);
    // The recorded nodes go back to the workspace for the worker's next window.
    workspace.tape = std::move(output.tape);
    return value;
}

NodeId record_window_absolute_loss(ActivationTape& tape, const std::vector<NodeIds>& predictions,
                                   std::span<const std::vector<double>> target_panel, std::size_t first_row,
                                   const WindowMasks& masks, std::uint64_t nodes, std::uint64_t horizons,
                                   double target_scale) {
    NodeId loss = tape_constant(tape, 0.0);
    double total = 0.0;
    for (std::uint64_t step = 0; step < horizons; ++step) {
        total += window_target_weight_sum(masks, first_row + step, 0, nodes);
    }
    // The normalizer comes from the total included weight over all nodes and horizons, with a
    // floor of 1. A total of 0.4 therefore divides by 1, not 0.4, so a small total cannot inflate
    // the loss.
    const NodeId normalizer = tape_constant(tape, 1.0 / std::max(total, 1.0));
    const std::size_t node_count = std::min<std::size_t>(nodes, predictions.size());
    for (std::size_t node = 0; node < node_count; ++node) {
        for (std::uint64_t step = 0; step < horizons; ++step) {
            const std::size_t row = first_row + step;
            if (!masks.included(row, node)) continue;
            const double weight = masks.weight(row, node);
            // A NaN weight is not zero and counts.
            if (weight == 0.0) continue;
            const NodeId negated_target = tape_constant(tape, -target_panel[row][node]);
            const NodeId error = tape_add(tape, predictions[node][step], negated_target);
            const NodeId scale = tape_constant(tape, target_scale);
            // The error is multiplied by `target_scale` before taking its size. For example, an
            // error of 0.2 with scale 10 becomes 2.
            const NodeId scaled = tape_mul(tape, error, scale);
            const NodeId square = tape_mul(tape, scaled, scaled);
            const NodeId smoothing = tape_constant(tape, 1e-12);
            // sqrt(e² + 1e-12) stays close to |e| but has a gradient at e = 0. A zero error gives
            // 1e-6 rather than a kink.
            const NodeId smoothed = tape_add(tape, square, smoothing);
            const NodeId absolute = tape_sqrt(tape, smoothed);
            const NodeId weight_node = tape_constant(tape, weight);
            const NodeId share = tape_mul(tape, normalizer, weight_node);
            const NodeId part = tape_mul(tape, absolute, share);
            loss = tape_add(tape, loss, part);
        }
    }
    return loss;
}

}  // namespace ferrolinde::geo_st::lsttn
