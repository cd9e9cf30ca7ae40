#pragma once

#include <cstdint>
#include <string>

#include "core/tree/model.hpp"
#include "json/json.hpp"
#include "codec/model_json.hpp"

namespace ferrolinde::codec {

inline constexpr std::string_view weights_artifact_type = "ferrolinde.weights";
// Stored as the backend of a model whose fit recorded no backend selection: the native core
// library itself, not one of the compute backend names.
inline constexpr std::string_view unrecorded_backend_placeholder = "core";

// The envelope of the regressor's `save_weights` file around its Model.
struct WeightsArtifact {
    std::string artifact_type;
    std::uint32_t weights_artifact_version = 1;
    std::uint32_t model_artifact_version = 1;
    std::string backend;
    core::Model model;
};

}  // namespace ferrolinde::codec

namespace ferrolinde::json {

template <>
struct Codec<codec::WeightsArtifact> {
    using W = codec::WeightsArtifact;
    static constexpr auto record =
        json::record<W>("WeightsArtifact", field("artifact_type", &W::artifact_type),
                        field("weights_artifact_version", &W::weights_artifact_version),
                        field("model_artifact_version", &W::model_artifact_version), field("backend", &W::backend),
                        field("model", &W::model));
};

}  // namespace ferrolinde::json

namespace ferrolinde::codec {

// Writes the envelope (type, version 1, the model's version, the fit's selected backend) around
// the model, through a temporary file that replaces the target only once complete.
void write_weights_file(const core::Model& model, const std::string& path);

// Reads a weights artifact, or a plain model file, whole into a generic value and maps the Model
// out of it. Failing to open is CoreError::Io; a parse error CoreError::Serialization with its
// position; the envelope's type and version tests CoreError::InvalidInput; a mapping error
// CoreError::Serialization without position.
core::Model read_weights_file(const std::string& path);

// `read_weights_file`, the model version gate and the checks of model_validation.hpp.
core::Model load_weights_file(const std::string& path);

}  // namespace ferrolinde::codec
