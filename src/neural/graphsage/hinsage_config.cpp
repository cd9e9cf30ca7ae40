/*
 * Converts settings between the HinSAGE form and the inner relation-typed encoder's form.
 * `defaults` starts from the inner encoder's defaults and replaces only the seed.
 * `to_hetero_config` copies back every shared field and drops neighbor_samples, which only the
 * graph conversion uses.
 */
#include "neural/graphsage/hinsage_config.hpp"

namespace ferrolinde::neural {

HinSageConfig HinSageConfig::defaults() {
    const HeteroGraphSageConfig hetero = HeteroGraphSageConfig::defaults();
    HinSageConfig config;
    config.hidden_dims = hetero.hidden_dims;
    config.epochs = hetero.epochs;
    config.learning_rate = hetero.learning_rate;
    config.negative_samples = hetero.negative_samples;
    // This is the one default not taken from the inner encoder; neighbor_samples is left empty, so
    // by default no caps apply.
    config.seed = kHinSageDefaultSeed;
    config.l2_regularization = hetero.l2_regularization;
    config.backend = hetero.backend;
    return config;
}

HeteroGraphSageConfig HinSageConfig::to_hetero_config() const {
    HeteroGraphSageConfig hetero;
    hetero.hidden_dims = hidden_dims;
    hetero.epochs = epochs;
    hetero.learning_rate = learning_rate;
    hetero.negative_samples = negative_samples;
    hetero.seed = seed;
    hetero.l2_regularization = l2_regularization;
    hetero.backend = backend;
    return hetero;
}

}  // namespace ferrolinde::neural
