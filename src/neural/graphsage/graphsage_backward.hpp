#pragma once

#include "accelerator/backend.hpp"
#include "neural/graphsage/graphsage_config.hpp"
#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/graphsage/neighbour_lists.hpp"

namespace ferrolinde::neural {

// The plain gradient step of the GraphSAGE trainers: w ← w − (λ·w + ∂w)·η on both weight
// matrices, b ← b − ∂b·η on the biases (no decay there).
struct GraphSageUpdate {
    float learning_rate = 0.0F;      // η
    float l2_regularization = 0.0F;  // λ
};

// The step on one weight list, w ← w − (λ·w + ∂w)·η in single precision in that order.
void apply_weight_update(std::vector<float>& weights, const std::vector<float>& gradient,
                         const GraphSageUpdate& update);
// The step on the biases, b ← b − ∂b·η (no decay).
void apply_bias_update(std::vector<float>& bias, const std::vector<float>& gradient, const GraphSageUpdate& update);

enum class InputGradient : bool { Skip, Compute };

// Back-propagates `output_gradient` (the loss gradient of the layer's ReLU output, one row per
// node) through one layer of the forward pass traced in `trace`, then updates the layer. Returns
// the gradient of the layer's input rows (the incoming gradient of the layer below) when asked;
// the first layer has nobody to pass it to. The gradients are formed with the weights from
// before the update. Rows, outputs and inputs are visited in order on the calling thread, so the
// sums are the same on every run. The neighbour path goes back through the mean by scattering
// into the neighbours' rows on the CPU, or through the accelerator's CSR diffusion backward when
// a non-CPU backend is selected and rows × in_dim is large.
FloatRowList graphsage_backward_step(GraphSageLayer& layer, const GraphSageLayerTrace& trace,
                                     const FloatRowList& output_gradient, const NeighbourLists& lists,
                                     const accelerator::BackendSelection& backend, const GraphSageUpdate& update,
                                     InputGradient input_gradient);

}  // namespace ferrolinde::neural
