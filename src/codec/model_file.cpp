/*
 * Saves, reads and checks the regressor's model artifact. Both writers refuse over-deep trees
 * first. Text and file loading check the model with validate_model, and only load_model_file gates
 * the artifact version.
 */
#include <fmt/format.h>

#include "core/core_error.hpp"
#include "codec/json_file.hpp"
#include "codec/model_json.hpp"
#include "codec/deep_stack.hpp"
#include "codec/model_validation.hpp"

namespace ferrolinde::codec {

void write_model_file(const core::Model& model, const std::string& path) {
    // This runs before the file is opened, so a model that could not be read back never replaces
    // the old file.
    ensure_readable(model);
    write_json_file(path, model);
}

core::Model read_model_file(const std::string& path) { return read_json_file<core::Model>(path); }

core::Model load_model_file(const std::string& path) {
    core::Model model = read_model_file(path);
    // Only version 1 passes, and validation runs only after this gate.
    if (model.artifact_version != 1) {
        throw core::CoreError::invalid_input(
            fmt::format("unsupported model artifact version {}", model.artifact_version));
    }
    validate_model(model);
    return model;
}

std::string model_to_json_text(const core::Model& model, json::Style style) {
    ensure_readable(model);
    return on_deep_stack([&] { return json::to_text(model, style); });
}

core::Model read_model_text(std::string_view text) {
    core::Model model = read_json_text<core::Model>(text);
    validate_model(model);
    return model;
}

}  // namespace ferrolinde::codec
