#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "neural/artifact/embedding_table_artifact.hpp"
#include "py/kit/module_builder.hpp"

// The classes of the embedding family: each file adds its class; register_embeddings adds both.
namespace ferrolinde::py {

void register_node2vec_encoder(kit::ModuleBuilder& module);
void register_neural_embedding_features(kit::ModuleBuilder& module);

// The fallback option of the id-embedding classes, matched exactly (case, spaces and '-'
// included): "zero_vector", "global_mean_vector" (a parent resolution is ignored) or
// "parent_cell", which needs the resolution. ValueError "parent_resolution is required for
// parent_cell" or "fallback must be one of zero_vector, global_mean_vector, parent_cell".
neural::ArtifactFallbackKind parse_embedding_fallback(const std::string& fallback,
                                                      std::optional<std::uint8_t> parent_resolution);

}  // namespace ferrolinde::py
