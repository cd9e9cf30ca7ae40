#pragma once

// The two weight maps shared by gating and the validation-weighted ensemble: normalisation of raw
// non-negative weights, and the weights of the four best candidates by squared score ratio.

#include "core/forecasting/validation_scores.hpp"

namespace ferrolinde::core {

// Every weight divided by the largest, then by the sum of those quotients (in name order), so
// very small or very large raw weights stay representable. Refuses an empty map or one without a
// positive weight, blank names and weights that are not finite and non-negative.
WeightMap normalize_gating_weights(const WeightMap& raw);

// The four best candidates (score ascending under the total order, ties by name) weighted by
// (best / score)², normalised; when the best is exactly zero, the zero-score candidates share the
// weight equally and the others get none. Refuses an empty map, blank names and scores that are
// not finite and non-negative.
WeightMap validation_ensemble_weights(const WeightMap& candidate_scores);

}  // namespace ferrolinde::core
