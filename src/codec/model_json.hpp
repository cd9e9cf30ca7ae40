#pragma once

#include <string>
#include <string_view>

#include "core/tree/model.hpp"
#include "json/json.hpp"
#include "codec/feature_schema_json.hpp"
#include "codec/metadata_json.hpp"
#include "codec/training_config_json.hpp"
#include "codec/tree_json.hpp"

namespace ferrolinde::json {

template <>
struct Codec<core::Model> {
    using M = core::Model;
    static constexpr auto record = json::record<M>(
        "Model", field("artifact_version", &M::artifact_version),
        field("metadata", &M::metadata).defaulted().omit_when_empty(), field("init_prediction", &M::init_prediction),
        field("learning_rate", &M::learning_rate), field("feature_count", &M::feature_count),
        field("feature_schema", &M::feature_schema).defaulted().omit_when_empty(),
        field("target_name", &M::target_name).defaulted(),
        field("training_config", &M::training_config).defaulted().omit_when_empty(),
        field("training_history", &M::training_history).defaulted().omit_when_empty(),
        field("prediction_transform", &M::prediction_transform).defaulted(), field("trees", &M::trees));
};

}  // namespace ferrolinde::json

namespace ferrolinde::codec {

// The regressor's model file. Writing goes through a temporary file in the same folder that
// replaces the target only once complete; a failure to create or replace the file is
// CoreError::Io ("model IO error: {}"), a failure while writing CoreError::Serialization.
void write_model_file(const core::Model& model, const std::string& path);

// Streams one Model from the file through an 8192-byte buffer; failing to open it is
// CoreError::Io, every reading error CoreError::Serialization with its position.
core::Model read_model_file(const std::string& path);

// `read_model_file`, then the version gate ("unsupported model artifact version {}",
// CoreError::InvalidInput), then the checks of model_validation.hpp.
core::Model load_model_file(const std::string& path);

// The model as JSON text: compact (the quantile set's text) or indented (artifacts that embed a
// model), byte for byte the layout of the model file.
std::string model_to_json_text(const core::Model& model, json::Style style);

// A whole text holding one Model; reading errors are CoreError::Serialization whose `detail()` is
// the reader's message with its position. The model is checked (model_validation.hpp) but its
// version is not gated.
core::Model read_model_text(std::string_view text);

}  // namespace ferrolinde::codec
