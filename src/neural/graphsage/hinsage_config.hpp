#pragma once

#include <cstdint>
#include <vector>

#include "accelerator/backend.hpp"
#include "neural/graphsage/hetero_graphsage_config.hpp"

namespace ferrolinde::neural {

// The settings of the HinSAGE encoder: those of its inner relation-typed encoder plus a
// neighbour cap per relation. The fields and their order are those of the saved form.
struct HinSageConfig {
    std::vector<std::uint64_t> hidden_dims;
    std::uint64_t epochs = 0;
    float learning_rate = 0.0F;
    std::uint64_t negative_samples = 0;
    std::uint64_t seed = 0;
    float l2_regularization = 0.0F;
    // Empty, or one cap per relation: the count of distinct neighbours (smallest ids first) kept
    // per node and relation, 0 keeping all. It limits aggregation and training pairs alike.
    std::vector<std::uint64_t> neighbor_samples;
    accelerator::BackendSelection backend;

    // hidden_dims [16], 20 epochs, learning rate 0.05, 4 negatives, seed 11609406442174222900,
    // decay 1e-5, no caps, the accelerator's default selection.
    static HinSageConfig defaults();

    // The inner encoder's settings: every field but neighbor_samples.
    HeteroGraphSageConfig to_hetero_config() const;

    bool operator==(const HinSageConfig&) const = default;
};

inline constexpr std::uint64_t kHinSageDefaultSeed = 11609406442174222900ULL;

}  // namespace ferrolinde::neural
