#pragma once

#include <span>

#include "neural/deep/directional_pair_records.hpp"

// Training of the directional pair network ("pair_embedding_mlp"; the regime and temporal
// families train it on extended rows). Per-row AdamW in f64 on the calling thread, rows visited in
// a seeded shuffle each epoch, squared error against the row targets.
//
// Every parameter keeps its own first and second moment and its own update count. A row's update
// takes the gradient of that row's loss at the parameters of its forward pass and applies
// decoupled AdamW to the parameters the row reaches: the network weights, the projection and the
// three embedding rows it looked up. Embedding rows no training row reaches (the "__unknown__"
// rows, the global bucket 0) keep their initial values.
//
// Training monitors the mean squared error on the last fifth of the rows (on all rows when there
// are fewer than 12) and stops after `epochs` epochs (at least one) or after
// `early_stopping_rounds` epochs in a row without an improvement above 1e-10. The parameters at the
// stop are the result: the best epoch's parameters are not restored.
namespace ferrolinde::neural {

// Fails with "directional pair rows cannot be empty", "directional pair fit rows must include
// target values", "all directional pair feature rows must be finite and have the same width",
// "embedding_dim, hidden_dim, and pair_bucket_count must be positive" (a bucket count of 1
// included), "gradient_clip must be finite and non-negative", or a memory estimate refusal.
// The artifact's `backend` is left for the caller to fill.
DeepDirectionalPairArtifact train_directional_pair(std::span<const DeepDirectionalPairRow> rows,
                                                   const DirectionalPairFitOptions& options);

}  // namespace ferrolinde::neural
