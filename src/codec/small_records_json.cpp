/*
 * Turns feature schemas, model metadata, backend selections and the three training configuration
 * records into JSON text through their json::Codec records, and reads a feature schema back from
 * text. Each function is a one-call wrapper except the training history, which is written element
 * by element.
 */
#include "codec/feature_schema_json.hpp"
#include "codec/metadata_json.hpp"
#include "codec/training_config_json.hpp"

namespace ferrolinde::codec {

core::FeatureSchema read_feature_schema_text(std::string_view text) {
    return json::from_text<core::FeatureSchema>(text);
}

std::string feature_schema_to_json_string(const core::FeatureSchema& schema) { return json::to_text(schema); }

std::string model_metadata_to_json_string(const core::ModelMetadata& metadata) { return json::to_text(metadata); }

// Writes a compact JSON array with one object per metric, in span order; an empty span still gives
// the array's brackets, with no record around them.
std::string training_history_to_json_string(std::span<const core::TrainingMetric> history) {
    std::string out;
    json::Writer writer(out, json::Style::Compact);
    writer.begin_array();
    for (const auto& metric : history) json::DefaultKind<core::TrainingMetric>::write(writer, metric);
    writer.end_array();
    return out;
}

std::string backend_selection_to_json_string(const accelerator::BackendSelection& selection) {
    return json::to_text(selection);
}

std::string training_config_to_json_string(const core::TrainingConfigMetadata& config) {
    return json::to_text(config);
}

}  // namespace ferrolinde::codec

namespace ferrolinde::codec {

std::string training_config_to_json_string(const core::ClassifierTrainingConfigMetadata& config) {
    return json::to_text(config);
}

std::string training_config_to_json_string(const core::RankerTrainingConfigMetadata& config) {
    return json::to_text(config);
}

}  // namespace ferrolinde::codec
