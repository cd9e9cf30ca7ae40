#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/interrupt.hpp"
#include "neural/artifact/graphsage_records.hpp"
#include "neural/graphsage/graphsage_backward.hpp"
#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/graphsage/hetero_graphsage_config.hpp"
#include "neural/graphsage/link_objective.hpp"
#include "neural/graphsage/neighbour_lists.hpp"

// What the homogeneous and relation-typed GraphSAGE encoders share around their own forward and
// backward passes: the checks of the feature rows, the fit without layers, the epochs of the link
// objective, and the envelope checks of their artifacts.
namespace ferrolinde::neural {

// Each row `input_dim` wide ("row {} has width {}, expected {}" names the first that is not), and
// every value finite ("node_features must contain only finite values"): a NaN or an infinity
// would make every embedding it reaches non-finite, with or without layers.
void check_feature_widths(const FloatRowList& rows, std::uint64_t input_dim);

// One row per node ("expected {} rows of features, got {}"), then check_feature_widths.
void check_feature_rows(const FloatRowList& rows, std::uint64_t node_count, std::uint64_t input_dim);

// The loss curve of a fit without layers: `epochs` zeros, after the memory check.
std::vector<float> zero_loss_curve(std::uint64_t epochs);

// The type and version every GraphSAGE-family encoder artifact must carry: "unsupported artifact
// type {}", then "unsupported artifact version {}". Version 1 was written while the last layer
// applied a ReLU, version 2 since it is linear: the result is the output activation the stored
// weights were trained with.
OutputActivation check_encoder_envelope(std::string_view artifact_type, std::uint32_t artifact_version);

// The artifact version an encoder whose last layer applies `output` writes.
std::uint32_t encoder_artifact_version(OutputActivation output) noexcept;

// Refuses the result of a fit whose weights or embeddings are not all finite, before anything is
// installed: "fit produced non-finite weights or embeddings".
void check_fit_result(const std::vector<GraphSageLayer>& layers, const FloatRowList& embeddings);
void check_fit_result(const std::vector<HeteroGraphSageLayer>& layers, const FloatRowList& embeddings);

// The Adam steps of one epoch, each a full pass over the pairs with negatives of its own. With a
// single step per epoch the default twenty epochs stop well short of where the link objective
// settles (on a planted partition of 2 × 50 nodes the link AUC is still rising after forty steps
// and levels off by sixty); splitting the edges into mini-batches instead gives more steps but
// noisier ones, and ranks links worse than the same count of full passes.
inline constexpr std::uint64_t kAdamStepsPerEpoch = 3;

// The epochs of a fit, on the caller's copy of the layers. Each epoch takes kAdamStepsPerEpoch
// steps; each step runs `forward(layers)` (a forward pass that keeps its traces), scores the link
// objective over `pairs` into a zero gradient of node_count × output_dim rows (the negatives
// redrawn while among `targets`) and, when there are pairs, steps the layers from the last to the
// first with `backward(layer, trace, gradient, update, moments, input_gradient)`, the update
// carrying the fit's 1-based step count and each layer its own Adam moments (kept across the
// epochs of this fit only), the first layer computing no input gradient. The loss curve records
// the loss of each epoch's first step, that of the weights the epoch starts from, before its
// backward pass. The sampler restarts from `seed` at every fit and runs on across edges, steps
// and epochs. Checks for an interrupt before every step. Returns the loss curve.
template <class Layer, class Forward, class Backward>
std::vector<float> train_link_epochs(std::vector<Layer>& layers, std::uint64_t epochs, std::uint64_t seed,
                                     const LinkObjective& objective, std::uint64_t output_dim,
                                     std::span<const GraphSageEdge> pairs, const NeighbourLists& targets,
                                     GraphSageUpdate update, Forward&& forward, Backward&& backward) {
    std::vector<float> loss_curve;
    std::vector<LayerMoments> moments(layers.size());
    std::uint64_t generator_state = seed;
    std::uint64_t step = 0;
    for (std::uint64_t epoch = 0; epoch < epochs; ++epoch) {
        for (std::uint64_t epoch_step = 0; epoch_step < kAdamStepsPerEpoch; ++epoch_step) {
            base::check_interrupt();
            auto pass = forward(layers);
            FloatRowList gradient(objective.node_count, std::vector<float>(output_dim, 0.0F));
            float loss = 0.0F;
            if (!pairs.empty()) {
                loss = accumulate_link_objective(objective, pass.output, pairs, targets, generator_state, gradient);
            }
            if (epoch_step == 0) loss_curve.push_back(loss);
            // Without pairs nothing would change in the later steps of the epoch either.
            if (pairs.empty()) break;
            update.step = ++step;
            for (std::size_t index = layers.size(); index-- > 0;) {
                gradient = backward(layers[index], pass.traces[index], gradient, update, moments[index],
                                    index > 0 ? InputGradient::Compute : InputGradient::Skip);
            }
        }
    }
    return loss_curve;
}

}  // namespace ferrolinde::neural
