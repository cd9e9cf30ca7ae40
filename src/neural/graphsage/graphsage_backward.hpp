#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graphsage/graphsage_config.hpp"
#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/graphsage/neighbour_lists.hpp"

namespace ferrolinde::neural {

// The step of the GraphSAGE trainers: an Adam step (moment decays 0.9 and 0.999, epsilon 1e-8,
// bias-corrected) on the gradient plus the L2 term, λ·w + ∂w, for the weight matrices and on ∂b
// alone for the biases (no decay there). The gradient of the link objective is a mean over all
// pairs, so its size follows the embeddings' and the features' scale; at the small initial weights
// a plain step η·∂w moves the weights by well under a percent per epoch and the default twenty
// epochs leave the encoder where it started. Adam's step is about η per weight whatever that
// scale. The steps run on the CPU whatever backend the encoder uses: they are small, and the
// trained weights then do not depend on the backend's arithmetic.
struct GraphSageUpdate {
    float learning_rate = 0.0F;         // η
    float l2_regularization = 0.0F;     // λ
    std::uint64_t step = 1;             // the 1-based step of the fit, for the bias corrections
    accelerator::BackendSelection cpu;  // the CPU selection for the AdamW operation
};

// The update of a fit with these settings (the CPU selection made once).
GraphSageUpdate graphsage_update(float learning_rate, float l2_regularization);

// The two Adam moments of one parameter list; empty until its first step.
struct AdamMoments {
    std::vector<float> first;
    std::vector<float> second;
};

// The moments of one layer, one entry per parameter list in the layer's order: the self weights,
// the neighbour weights (one list per relation in a relation-typed layer), the biases.
using LayerMoments = std::vector<AdamMoments>;

// The Adam step on one weight list with the decay λ coupled into the gradient. A non-finite
// gradient fails the fit with "fit produced non-finite weights or embeddings"; a zero learning
// rate leaves the weights as they are, and a negative one steps up the gradient by as much.
void apply_weight_update(std::vector<float>& weights, AdamMoments& moments, const std::vector<float>& gradient,
                         const GraphSageUpdate& update);
// The same step on the biases, without decay.
void apply_bias_update(std::vector<float>& bias, AdamMoments& moments, const std::vector<float>& gradient,
                       const GraphSageUpdate& update);

// The message of a fit whose weights or embeddings left the float range.
inline constexpr std::string_view kNonFiniteFit = "fit produced non-finite weights or embeddings";

enum class InputGradient : bool { Skip, Compute };

// Back-propagates `output_gradient` (the loss gradient of the layer's output, one row per node)
// through one layer of the forward pass traced in `trace` (through its ReLU when it had one),
// then updates the layer with its moments. Returns the gradient of the layer's input rows (the
// incoming gradient of the layer below) when asked; the first layer has nobody to pass it to. The gradients are formed with the weights from
// before the update. Rows, outputs and inputs are visited in order on the calling thread, so the
// sums are the same on every run. The neighbour path goes back through the mean by scattering
// into the neighbours' rows on the CPU, or through the accelerator's CSR diffusion backward when
// a non-CPU backend is selected and rows × in_dim is large.
FloatRowList graphsage_backward_step(GraphSageLayer& layer, const GraphSageLayerTrace& trace,
                                     const FloatRowList& output_gradient, const NeighbourLists& lists,
                                     const accelerator::BackendSelection& backend, const GraphSageUpdate& update,
                                     LayerMoments& moments, InputGradient input_gradient);

}  // namespace ferrolinde::neural
