/*
 * Declares how model metadata and training-history entries map to JSON objects, and the helpers
 * that turn metadata, history and backend selection into compact text.
 */
#pragma once

#include <span>
#include <string>

#include "accelerator/backend.hpp"
#include "core/backend_selection_json.hpp"
#include "core/booster/config.hpp"
#include "json/json.hpp"

namespace ferrolinde::json {

template <>
struct Codec<core::ModelMetadata> {
    using M = core::ModelMetadata;
    // library_name and library_version are required. description is marked defaulted and
    // omit_when_empty, so an empty description is left out of the written object.
    static constexpr auto record =
        json::record<M>("ModelMetadata", field("library_name", &M::library_name),
                        field("library_version", &M::library_version),
                        field("description", &M::description).defaulted().omit_when_empty());
};

template <>
struct Codec<core::TrainingMetric> {
    using M = core::TrainingMetric;
    // One entry per recorded metric: the iteration it belongs to, the metric's name and its value.
    static constexpr auto record = json::record<M>("TrainingMetric", field("iteration", &M::iteration),
                                                   field("name", &M::name), field("value", &M::value));
};

}  // namespace ferrolinde::json

namespace ferrolinde::codec {

// Compact texts of the estimators' `metadata_json` and `training_history_json` getters.
std::string model_metadata_to_json_string(const core::ModelMetadata& metadata);
// Takes a span, so any contiguous history can be written, including an empty one.
std::string training_history_to_json_string(std::span<const core::TrainingMetric> history);
std::string backend_selection_to_json_string(const accelerator::BackendSelection& selection);

}  // namespace ferrolinde::codec
