#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "neural/deep/directional_pair_records.hpp"

// The directional pair fit: a numeric target for an ordered (source, target) pair of ids.
// "shrinkage_effects" (the default) fits, in closed form, a global mean plus shrunken pair, source
// and target effects and one linear weight per feature; "pair_embedding_mlp" trains the pair
// network; "pair_regime_moe" and "pair_temporal_ssm" train it on rows extended with id- or
// time-derived features. The accelerator is asked only for the selection that prediction will use.
namespace ferrolinde::neural {

// Fails with the accelerator's selection message, "unknown directional pair architecture {}",
// "unknown directional pair loss {}; expected squared_error", or the failures of the family.
DeepDirectionalPairArtifact deep_directional_pair_fit(std::span<const DeepDirectionalPairRow> rows,
                                                      const DirectionalPairFitOptions& options,
                                                      std::optional<std::string_view> backend);

// The closed-form family. "directional pair rows cannot be empty", "directional pair fit rows must
// include target values", "all directional pair feature rows must have the same width"; features
// are not checked for finiteness. The artifact's `backend` is left for the caller to fill.
DeepDirectionalPairArtifact shrinkage_effects_fit(std::span<const DeepDirectionalPairRow> rows,
                                                  const DirectionalPairFitOptions& options);

}  // namespace ferrolinde::neural
