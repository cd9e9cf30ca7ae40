#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graphsage/graphsage_config.hpp"

namespace ferrolinde::neural {

// The settings of the relation-typed GraphSAGE encoder: those of the homogeneous encoder without
// the self-loop switch (its graph's lists are used as built). The fields and their order are
// those of the saved form.
struct HeteroGraphSageConfig {
    std::vector<std::uint64_t> hidden_dims;  // output width of each layer, first layer first
    std::uint64_t epochs = 0;
    float learning_rate = 0.0F;
    std::uint64_t negative_samples = 0;  // negative pairs per positive edge
    std::uint64_t seed = 0;              // weight initialisation and negative sampling
    float l2_regularization = 0.0F;      // weight decay of the update rule (not on biases)
    accelerator::BackendSelection backend;

    // hidden_dims [16], 20 epochs, learning rate 0.05, 4 negatives, seed 944113506060168831,
    // decay 1e-5, the accelerator's default selection.
    static HeteroGraphSageConfig defaults();

    bool operator==(const HeteroGraphSageConfig&) const = default;
};

inline constexpr std::uint64_t kHeteroGraphSageDefaultSeed = 944113506060168831ULL;

// One relation-typed layer: out = self_weight·x + Σ_r relation_weights[r]·mean_r + bias, through a
// ReLU unless it is the last layer (see OutputActivation), mean_r the mean of the node's neighbours
// under relation r. Every matrix is input-major: the weight from input k to output o sits at
// k × out_dim + o.
struct HeteroGraphSageLayer {
    std::uint64_t in_dim = 0;
    std::uint64_t out_dim = 0;
    std::vector<float> self_weight;                    // in_dim × out_dim
    std::vector<std::vector<float>> relation_weights;  // one in_dim × out_dim matrix per relation
    std::vector<float> bias;                           // out_dim

    bool operator==(const HeteroGraphSageLayer&) const = default;
};

// The layers of these widths with their seeded initial weights. One splitmix generator starts at
// `seed` and runs on through all layers; a layer fills relation block 0, 1, … and then its self
// block, each with in_dim × out_dim consecutive draws in position order (the draw of
// splitmix_initial_weight, scale 1 / sqrt(in_dim)); the biases start at zero.
std::vector<HeteroGraphSageLayer> initial_hetero_graphsage_layers(const GraphSageWidths& widths,
                                                                  std::uint64_t relation_count, std::uint64_t seed);

}  // namespace ferrolinde::neural
