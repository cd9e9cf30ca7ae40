/*
 * Supplies the Node2Vec defaults and validates a config, throwing InvalidArgument with the message
 * of the first rule that fails; narrowed.check runs after the sign checks of the rates and of
 * l2_regularization and before their finiteness checks.
 */
#include "neural/node2vec/node2vec_config.hpp"

#include <cmath>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

Node2VecConfig default_node2vec_config() noexcept {
    Node2VecConfig config;
    config.dim = 16;
    config.walk_length = 16;
    config.walks_per_node = 8;
    config.window_size = 5;
    config.epochs = 3;
    config.learning_rate = 0.025f;
    config.min_learning_rate = 0.0001f;
    config.negative_samples = 5;
    config.p = 1.0f;
    config.q = 1.0f;
    config.seed = 0xa2b2c2d2e2f21234ULL;
    config.l2_regularization = 0.0f;
    config.normalize = true;
    return config;
}

void validate_node2vec_config(const Node2VecConfig& config, const NarrowedSettings& narrowed) {
    // Each throw ends validation, so a config with several faults reports only the earliest.
    if (config.dim == 0) throw_invalid_argument("dim must be positive");
    if (config.walk_length == 0 || config.walks_per_node == 0 || config.window_size == 0) {
        throw_invalid_argument("walk_length, walks_per_node, and window_size must be positive");
    }
    if (config.epochs == 0 || config.negative_samples == 0) {
        throw_invalid_argument("epochs and negative_samples must be positive");
    }
    // The negated comparisons also reject NaN: learning_rate must be above 0 and min_learning_rate
    // at least 0.
    if (!(config.learning_rate > 0.0f) || !(config.min_learning_rate >= 0.0f)) {
        throw_invalid_argument("learning rates must be positive/non-negative");
    }
    // An infinite rate (a double beyond the single-precision range narrows to one) turns the first
    // update into inf - inf: every embedding would come out NaN.
    narrowed.check("learning_rate");
    narrowed.check("min_learning_rate");
    if (!std::isfinite(config.learning_rate) || !std::isfinite(config.min_learning_rate)) {
        throw_invalid_argument("learning rates must be finite");
    }
    // The same form for p and q, so NaN fails here as well.
    if (!(config.p > 0.0f) || !(config.q > 0.0f)) throw_invalid_argument("p and q must be positive");
    // Unlike the rates, zero passes here, and so does -0.
    if (!(config.l2_regularization >= 0.0f)) throw_invalid_argument("l2_regularization must be non-negative");
    narrowed.check("l2_regularization");
    if (!std::isfinite(config.l2_regularization)) throw_invalid_argument("l2_regularization must be finite");
}

}  // namespace ferrolinde::neural
