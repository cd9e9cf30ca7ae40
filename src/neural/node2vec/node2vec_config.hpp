#pragma once

#include "neural/artifact/node2vec_artifact.hpp"
#include "neural/single_precision_settings.hpp"

namespace ferrolinde::neural {

// The settings of a default Node2VecEncoder: dim 16, walks of 16 nodes, 8 walks per node, window
// 5, 3 epochs, learning rate 0.025 decaying to 0.0001, 5 negative samples, p = q = 1, seed
// 0xa2b2c2d2e2f21234, no L2 decay, unit-length rows.
Node2VecConfig default_node2vec_config() noexcept;

// Refuses, in this order, with a NeuralError (InvalidArgument): dim 0 ("dim must be positive"); a
// zero walk_length, walks_per_node or window_size ("walk_length, walks_per_node, and window_size
// must be positive"); zero epochs or negative_samples ("epochs and negative_samples must be
// positive"); a learning_rate not above 0 or a min_learning_rate not at least 0 ("learning rates
// must be positive/non-negative"); p or q not above 0 ("p and q must be positive"); an
// l2_regularization not at least 0 ("l2_regularization must be non-negative"). Every float test
// is written so that NaN fails it: a NaN rate, p or q would otherwise poison every walk or update.
// An infinite learning_rate or min_learning_rate ("learning rates must be finite", after the sign
// test) or l2_regularization ("l2_regularization must be finite", last) can only train NaN
// embeddings and is refused too; infinite p and q are kept, as the limits they describe (never
// return, never move outward) are meaningful. A rate or decay that `narrowed` records as given
// beyond single precision is refused as such where its finiteness is tested.
void validate_node2vec_config(const Node2VecConfig& config, const NarrowedSettings& narrowed = {});

}  // namespace ferrolinde::neural
