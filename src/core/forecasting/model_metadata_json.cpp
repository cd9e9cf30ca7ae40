/*
 * Builds the JSON object for a boosted model's metadata, copying the library name and version and
 * adding the description only when one is set.
 */
#include "core/forecasting/model_metadata_json.hpp"

namespace ferrolinde::core {

json::Value model_metadata_json(const ModelMetadata& metadata) {
    json::Value::Object object;
    object.emplace("library_name", json::Value(metadata.library_name));
    object.emplace("library_version", json::Value(metadata.library_version));
    if (metadata.description) object.emplace("description", json::Value(*metadata.description));
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
