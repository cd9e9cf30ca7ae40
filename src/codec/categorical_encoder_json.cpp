/*
 * Parses and serialises a categorical encoder's JSON text. Parsing accepts only an artifact_type
 * equal to CategoricalEncoder::kind_name and an artifact_version of 1, and otherwise throws
 * CoreError::invalid_input naming the value it found.
 */
#include "codec/categorical_encoder_json.hpp"

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::codec {

core::CategoricalEncoder read_categorical_encoder_text(std::string_view encoder_json) {
    core::CategoricalEncoder encoder = json::from_text<core::CategoricalEncoder>(encoder_json);
    if (encoder.artifact_type != core::CategoricalEncoder::kind_name) {
        throw core::CoreError::invalid_input(
            fmt::format("unsupported categorical encoder artifact type {}; expected {}", encoder.artifact_type,
                        core::CategoricalEncoder::kind_name));
    }
    // The type is checked before the version, so a text for another kind of artifact is reported
    // by its type even when its version also differs.
    if (encoder.artifact_version != 1) {
        throw core::CoreError::invalid_input(
            fmt::format("unsupported categorical encoder artifact version {}; expected 1", encoder.artifact_version));
    }
    return encoder;
}

// No checks are made here, so an encoder with another type or version is written out as it stands.
std::string categorical_encoder_to_json_string(const core::CategoricalEncoder& encoder) {
    return json::to_text(encoder);
}

}  // namespace ferrolinde::codec
