#pragma once

#include "core/booster/config.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

// The metadata of a boosted model inside a forecaster's metadata: "library_name",
// "library_version" and, when present, "description" (a generic object, keys in byte order).
json::Value model_metadata_json(const ModelMetadata& metadata);

}  // namespace ferrolinde::core
