/*
 * Supplies the default settings of the relation-typed encoder and draws each layer's seeded
 * initial weights.
 */
#include "neural/graphsage/hetero_graphsage_config.hpp"

#include <cmath>

#include "neural/graphsage/splitmix.hpp"

namespace ferrolinde::neural {

HeteroGraphSageConfig HeteroGraphSageConfig::defaults() {
    HeteroGraphSageConfig config;
    config.hidden_dims = {16};
    config.epochs = 20;
    config.learning_rate = 0.05F;
    config.negative_samples = 4;
    config.seed = kHeteroGraphSageDefaultSeed;
    config.l2_regularization = 1e-5F;
    // The backend comes from the accelerator's default selection rather than a fixed name.
    config.backend = accelerator::default_backend_selection();
    return config;
}

std::vector<HeteroGraphSageLayer> initial_hetero_graphsage_layers(const GraphSageWidths& widths,
                                                                  std::uint64_t relation_count, std::uint64_t seed) {
    std::vector<HeteroGraphSageLayer> layers;
    layers.reserve(widths.hidden_dims.size());
    // One generator state threads through every draw of every layer, so changing relation_count or
    // any width shifts all later weights.
    std::uint64_t state = seed;
    const auto draw_matrix = [&state](std::size_t count, float scale) {
        std::vector<float> matrix(count);
        for (float& weight : matrix) weight = splitmix_initial_weight(state, scale);
        return matrix;
    };
    for (std::size_t index = 0; index < widths.hidden_dims.size(); ++index) {
        HeteroGraphSageLayer layer;
        layer.in_dim = widths.layer_in(index);
        layer.out_dim = widths.hidden_dims[index];
        // in_dim 16 gives scale 0.25; count is in_dim × out_dim, the length of each input-major
        // matrix.
        const float scale = 1.0F / std::sqrt(static_cast<float>(layer.in_dim));
        const std::size_t count = layer.in_dim * layer.out_dim;
        // Unlike the homogeneous layer, the relation blocks come first and are not interleaved
        // with the self block.
        layer.relation_weights.reserve(relation_count);
        for (std::uint64_t relation = 0; relation < relation_count; ++relation) {
            layer.relation_weights.push_back(draw_matrix(count, scale));
        }
        layer.self_weight = draw_matrix(count, scale);
        // Biases take no draws, so they leave the generator state untouched.
        layer.bias.assign(layer.out_dim, 0.0F);
        layers.push_back(std::move(layer));
    }
    return layers;
}

}  // namespace ferrolinde::neural
