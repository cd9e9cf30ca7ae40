#pragma once

// Blending sequence candidates: the weights (given, derived from each candidate's error on actual
// rows, or fitted as a non-negative linear blend) and their application, the weighted sum of the
// candidates' predictions over aligned (series_id, row_id) rows. Weights multiply the values
// unchanged: given weights that do not sum to 1 scale the blend.

#include <span>
#include <vector>

#include "core/forecasting/sequence/records.hpp"

namespace ferrolinde::core {

// Refuses an empty map, a blank name, a weight that is not finite and non-negative (in name
// order), then weights whose sum is not above zero.
void validate_sequence_blend_weights(const BlendWeights& weights);

// The blended rows in (series_id, row_id) order. Every candidate needs a weight, every candidate
// after the first must cover the first one's rows exactly, and every weight must name a candidate
// (tested after all candidates are blended).
std::vector<SequenceCandidatePrediction> apply_sequence_blend(const BlendWeights& weights,
                                                              std::span<const SequenceCandidate> candidates);

// The given weights after validation, not rescaled.
BlendWeights fixed_blend_weights(const BlendWeights& weights);

// The weights after validation, each divided by their sum (added in name order).
BlendWeights normalize_blend_weights(const BlendWeights& weights);

// Each candidate weighted by 1 / max(its mean squared error on the actual rows, 1e-12), then
// normalised; candidates must cover the actual rows exactly. A later candidate of the same name
// replaces an earlier one.
BlendWeights validation_derived_blend_weights(std::span<const SequenceCandidate> candidates,
                                              std::span<const SequenceCandidatePrediction> actuals);

// Projected gradient descent on the blend's mean squared error from the validation-derived
// weights: 200 steps of size 0.05, each weight clamped at 0 and the weights renormalised after
// every step. A step that would drive every weight to 0 ends the descent with the weights it
// started from, so a large gradient on ordinary data still returns weights.
BlendWeights constrained_nonnegative_blend_weights(std::span<const SequenceCandidate> candidates,
                                                   std::span<const SequenceCandidatePrediction> actuals);

}  // namespace ferrolinde::core
