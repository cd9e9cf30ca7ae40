#pragma once

#include <span>
#include <vector>

#include "neural/deep/directional_pair_records.hpp"

// Scoring with a directional pair artifact, one f64 per row in row order. The shrinkage family adds
// its effects (an unseen pair or id counts 0) and its linear feature term in f64; the network
// families rebuild each row's input on the CPU and run the hidden and output layers as two dense
// layers on the stored backend, in f32 (the CPU when rows × inputs × hidden units < 16384), so
// their scores differ slightly from the f64 forward pass of training. An architecture text outside
// the network families is scored as shrinkage.
namespace ferrolinde::neural {

std::vector<double> deep_directional_pair_predict_artifact(const DeepDirectionalPairArtifact& artifact,
                                                           std::span<const DeepDirectionalPairRow> rows);

// Fits the default options with the accelerator's automatic choice, then scores the same rows.
std::vector<double> deep_directional_pair_predict(std::span<const DeepDirectionalPairRow> rows);

}  // namespace ferrolinde::neural
