/*
 * Implements the backward pass and parameter update for one plain GraphSAGE layer.
 * graphsage_backward_step sums the self, neighbour and bias gradients from a forward trace. When
 * asked, it also builds the gradient of the layer's inputs, through the neighbour mean on the CPU
 * or through the accelerator's CSR diffusion backward. It then hands each parameter list to
 * adam_step, which maps every learning rate onto the AdamW operation and fills the moments the
 * caller keeps across steps.
 */
#include "neural/graphsage/graphsage_backward.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "accelerator/checks.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

namespace {

// The AdamW operation counts steps in 31 bits; its bias corrections are 1 in single precision
// long before that, so later epochs take the last count.
constexpr std::uint64_t kLastAdamStep = 2147483647;

// An empty list returns before any check, so a layer with nothing to train never fails. Finiteness
// is tested before the zero-rate exit, so a non-finite gradient fails the fit even when the
// weights would stay as they are. Moments are allocated on the first real step, sized to the list.
void adam_step(std::vector<float>& parameters, AdamMoments& moments, const std::vector<float>& gradient,
               const GraphSageUpdate& update, float decay) {
    if (parameters.empty()) return;
    if (!accelerator::all_finite(std::span<const float>(gradient)) ||
        !accelerator::all_finite(std::span<const float>(parameters))) {
        throw_invalid_argument(std::string(kNonFiniteFit));
    }
    // A zero rate is a fit that keeps its weights (the AdamW operation takes positive rates only).
    if (update.learning_rate == 0.0F) return;
    if (moments.first.empty()) {
        moments.first.assign(parameters.size(), 0.0F);
        moments.second.assign(parameters.size(), 0.0F);
    }
    // The clamp keeps the count inside the operation's 31-bit range; a step of 3000000000 is
    // passed as 2147483647.
    const std::uint64_t step = std::min(update.step, kLastAdamStep);
    if (update.learning_rate > 0.0F) {
        with_accelerator_errors([&] {
            accelerator::dispatch_adamw_step(update.cpu, parameters, moments.first, moments.second, gradient, step,
                                             update.learning_rate, decay);
        });
        return;
    }
    // A negative rate climbs: the step of rate -η on (g, λ) is exactly the step of rate η on (-g, -λ),
    // whose first moment is the negated one (negation is exact in floating point). The moments of
    // this fit then hold that negated first moment from its first step on.
    std::vector<float> negated(gradient.size());
    // The gradient is negated into a copy, leaving the caller's gradient untouched. The decay is
    // negated in the call as well, matching the λ part of the step.
    std::transform(gradient.begin(), gradient.end(), negated.begin(), [](float value) { return -value; });
    with_accelerator_errors([&] {
        accelerator::dispatch_adamw_step(update.cpu, parameters, moments.first, moments.second, negated, step,
                                         -update.learning_rate, -decay);
    });
}

}  // namespace

GraphSageUpdate graphsage_update(float learning_rate, float l2_regularization) {
    GraphSageUpdate update;
    update.learning_rate = learning_rate;
    update.l2_regularization = l2_regularization;
    update.cpu = with_accelerator_errors(
        [] { return accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::AdamW); });
    return update;
}

void apply_weight_update(std::vector<float>& weights, AdamMoments& moments, const std::vector<float>& gradient,
                         const GraphSageUpdate& update) {
    adam_step(weights, moments, gradient, update, update.l2_regularization);
}

void apply_bias_update(std::vector<float>& bias, AdamMoments& moments, const std::vector<float>& gradient,
                       const GraphSageUpdate& update) {
    adam_step(bias, moments, gradient, update, 0.0F);
}

FloatRowList graphsage_backward_step(GraphSageLayer& layer, const GraphSageLayerTrace& trace,
                                     const FloatRowList& output_gradient, const NeighbourLists& lists,
                                     const accelerator::BackendSelection& backend, const GraphSageUpdate& update,
                                     LayerMoments& moments, InputGradient input_gradient) {
    const std::size_t inputs = layer.in_dim;
    const std::size_t outputs = layer.out_dim;
    const std::size_t row_count = trace.input.size();
    FL_ENSURE(trace.pre_activation.size() == row_count && trace.neighbor_means.size() == row_count &&
                  output_gradient.size() == row_count && lists.node_count() == row_count,
              "a backward step needs one trace row, gradient row and neighbour list per node");
    const bool want_input = input_gradient == InputGradient::Compute;
    const bool gated = trace.activation == LayerActivation::Relu;
    // The accelerated path needs a non-CPU backend and a saturated rows × in_dim of at least
    // kGraphSageAcceleratedWorkload. It changes only how the input gradient passes back through
    // the neighbour mean; the weight and bias gradients are the same either way.
    const bool accelerated =
        backend.selected != "cpu" && saturating_workload(row_count, inputs) >= kGraphSageAcceleratedWorkload;

    std::vector<float> self_gradient(inputs * outputs, 0.0F);
    std::vector<float> neigh_gradient(inputs * outputs, 0.0F);
    std::vector<float> bias_gradient(outputs, 0.0F);
    FloatRowList input_rows(want_input ? row_count : 0, std::vector<float>(inputs, 0.0F));
    FloatRowList mean_gradient(want_input && accelerated ? row_count : 0, std::vector<float>(inputs, 0.0F));
    const std::vector<float>& self_weight = layer.self_weight;
    const std::vector<float>& neigh_weight = layer.neigh_weight;

    for (std::size_t node = 0; node < row_count; ++node) {
        if (node % kInterruptRows == 0) base::check_interrupt();
        const std::vector<float>& pre_activation = trace.pre_activation[node];
        const std::vector<float>& own = trace.input[node];
        const std::vector<float>& mean = trace.neighbor_means[node];
        const auto neighbours = lists.of(node);
        for (std::size_t output = 0; output < outputs; ++output) {
            // In a ReLU layer, an output whose pre-activation is zero or negative adds nothing to
            // any gradient, the bias included.
            if (gated && pre_activation[output] <= 0.0F) continue;  // the ReLU passes no gradient here
            const float grad = output_gradient[node][output];
            bias_gradient[output] = bias_gradient[output] + grad;
            for (std::size_t input = 0; input < inputs; ++input) {
                // Weights are stored input-major: entry (input, output) sits at input × out_dim +
                // output, so with out_dim 4, input 2 and output 1 is index 9.
                const std::size_t at = input * outputs + output;
                self_gradient[at] = self_gradient[at] + own[input] * grad;
                neigh_gradient[at] = neigh_gradient[at] + mean[input] * grad;
                if (want_input) {
                    input_rows[node][input] = input_rows[node][input] + self_weight[at] * grad;
                    // On the accelerated path the neighbour term stays on the node itself as
                    // neigh_weight × grad. It reaches the neighbours later, in a single diffusion
                    // backward call.
                    if (accelerated) mean_gradient[node][input] = mean_gradient[node][input] + neigh_weight[at] * grad;
                }
            }
            if (want_input && !accelerated && !neighbours.empty()) {
                // d mean_i / d x_j = 1 / deg(i) for every neighbour j of i.
                const float share = 1.0F / static_cast<float>(neighbours.size());
                for (const std::uint64_t neighbour : neighbours) {
                    std::vector<float>& target = input_rows[neighbour];
                    for (std::size_t input = 0; input < inputs; ++input) {
                        const float through_mean = neigh_weight[input * outputs + output] * grad;
                        target[input] = target[input] + through_mean * share;
                    }
                }
            }
        }
    }

    if (want_input && accelerated) {
        // The lists and input rows are turned into the CSR and flat row-major forms the diffusion
        // backward takes. Its values, in_dim per node in node order, are added onto the self-path
        // gradient already in input_rows.
        const RowMeanCsr csr = row_mean_csr(lists);
        const std::vector<float> features = flatten_rows(trace.input, inputs);
        const std::vector<float> flat_gradient = flatten_rows(mean_gradient, inputs);
        const accelerator::CsrDiffusionGradients back = with_accelerator_errors([&] {
            return accelerator::dispatch_csr_diffusion_backward(backend, csr.offsets, csr.columns, csr.values, inputs,
                                                                features, flat_gradient);
        });
        for (std::size_t node = 0; node < row_count; ++node) {
            std::vector<float>& target = input_rows[node];
            for (std::size_t input = 0; input < inputs; ++input) {
                target[input] = target[input] + back.values[node * inputs + input];
            }
        }
    }

    // The three moment slots follow the order self weights, neighbour weights, bias. Resizing
    // keeps moments from earlier steps and leaves new slots empty. The updates run only after
    // every gradient is formed, because self_weight and neigh_weight above refer to the layer's
    // own lists.
    moments.resize(3);
    apply_weight_update(layer.self_weight, moments[0], self_gradient, update);
    apply_weight_update(layer.neigh_weight, moments[1], neigh_gradient, update);
    apply_bias_update(layer.bias, moments[2], bias_gradient, update);
    return input_rows;
}

}  // namespace ferrolinde::neural
