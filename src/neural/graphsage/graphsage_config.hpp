#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/single_precision_settings.hpp"

namespace ferrolinde::neural {

// The settings of the homogeneous GraphSAGE encoder. The fields and their order are those of the
// saved form.
struct GraphSageConfig {
    std::vector<std::uint64_t> hidden_dims;  // output width of each layer, first layer first
    std::uint64_t epochs = 0;
    float learning_rate = 0.0F;
    std::uint64_t negative_samples = 0;  // negative pairs per positive edge
    std::uint64_t seed = 0;              // weight initialisation and negative sampling
    bool add_self_loop = false;          // each node among its own neighbours (training, encode_graph)
    float l2_regularization = 0.0F;      // weight decay of the update rule (not on biases)
    accelerator::BackendSelection backend;

    // hidden_dims [16], 20 epochs, learning rate 0.05, 4 negatives, seed 0x5a179a4e7f33c0de, self
    // loops, decay 1e-5, the accelerator's default selection.
    static GraphSageConfig defaults();

    bool operator==(const GraphSageConfig&) const = default;
};

inline constexpr std::uint64_t kGraphSageDefaultSeed = 0x5a179a4e7f33c0deULL;

// One mean-aggregation layer: out = self_weight·x + neigh_weight·mean(neighbours) + bias, through a
// ReLU unless it is the last layer (see OutputActivation).
// Both matrices are input-major: the weight from input k to output o sits at k × out_dim + o.
struct GraphSageLayer {
    std::uint64_t in_dim = 0;
    std::uint64_t out_dim = 0;
    std::vector<float> self_weight;   // in_dim × out_dim
    std::vector<float> neigh_weight;  // in_dim × out_dim
    std::vector<float> bias;          // out_dim

    bool operator==(const GraphSageLayer&) const = default;
};

// Fails with "hidden_dims must contain only positive values" when an entry is 0; an empty list
// passes.
void check_hidden_dims(const std::vector<std::uint64_t>& hidden_dims);

// Asks the accelerator's known-backend test about `backend.selected` for dense, csr_diffusion and
// csr_diffusion_backward, in that order: "backend {} does not implement GraphSAGE dense
// propagation" for the first, "backend {} does not implement GraphSAGE CSR aggregation and
// backward propagation" for the other two.
void ensure_graphsage_backend(const accelerator::BackendSelection& backend);

// Refuses a learning rate that is not finite ("learning_rate must be finite": an infinite step
// turns the first update into NaN) and a decay that is negative or not finite ("l2_regularization
// must be finite and non-negative": a negative decay grows the weights without bound), each after
// the defect `narrowed` records for it (a finite value given beyond single precision). Any finite
// rate is accepted, zero and negative ones too: a fit that leaves the float range is refused by
// its own check of the result.
void check_graphsage_rates(float learning_rate, float l2_regularization, const NarrowedSettings& narrowed = {});
// The same rule as a message, or nothing when both values pass (for the readers of stored models).
std::optional<std::string> graphsage_rates_defect(float learning_rate, float l2_regularization,
                                                  const NarrowedSettings& narrowed = {});

// The widths the layers of an encoder take: input_dim, then every hidden width.
struct GraphSageWidths {
    std::uint64_t input_dim = 0;
    std::vector<std::uint64_t> hidden_dims;

    std::uint64_t output_dim() const { return hidden_dims.empty() ? input_dim : hidden_dims.back(); }
    std::uint64_t layer_in(std::size_t layer) const { return layer == 0 ? input_dim : hidden_dims[layer - 1]; }
};

// The count of weights of the layers of these widths, each with its self matrix, `neighbour_blocks`
// neighbour matrices (one for the homogeneous layer, one per relation for the relation-typed one)
// and the biases, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> graphsage_parameter_count(const GraphSageWidths& widths,
                                                       std::uint64_t neighbour_blocks = 1);

}  // namespace ferrolinde::neural
