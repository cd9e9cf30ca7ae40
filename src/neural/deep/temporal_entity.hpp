#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "neural/deep/deep_records.hpp"

// The temporal entity model: a panel of N entities (columns) over time (rows) forecast a few steps
// ahead. Per entity and lookback window it pools the entity's own series and the cross-sectional
// mean series under A fixed random query/key heads; a ridge decoder per step and entity, fitted in
// closed form, maps those features to the value that many steps after the window. Prediction rolls
// forward, appending each forecast row to the window.
namespace ferrolinde::neural {

// Σ_t a_t v_t with a = softmax(tanh(q_t v_t + key_t)) over the shortest of the three lengths.
double attention_pool(std::span<const double> series, std::span<const double> query, std::span<const double> key);

// The 2A + 3 features of entity `entity` over `window` (rows of entity values, oldest first): its
// last value, the last row's cross-sectional mean, 1, then per head the pools of its series and of
// the mean series.
std::vector<double> temporal_entity_features(std::span<const std::vector<double>> window, std::size_t entity,
                                             const DeepMatrix& queries, const DeepMatrix& keys);

DeepTemporalEntityArtifact deep_temporal_entity_fit(std::span<const std::vector<double>> panel,
                                                    std::uint64_t lookback, std::uint64_t horizon,
                                                    std::optional<std::string_view> backend);

// `horizon` steps (0: the artifact's own), one row of entity values per step.
DeepMatrix deep_temporal_entity_predict(const DeepTemporalEntityArtifact& artifact, std::uint64_t horizon);

}  // namespace ferrolinde::neural
