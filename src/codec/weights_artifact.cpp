/*
 * Writes models as weights artifacts and reads them back, accepting either the artifact wrapper or
 * a bare model file. Reading parses the whole file into a generic value on a deep stack, then maps
 * it to a model. load_weights_file adds a model version check and full validation.
 */
#include "codec/weights_artifact.hpp"

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "codec/json_file.hpp"
#include "codec/model_validation.hpp"
#include "codec/deep_stack.hpp"

namespace ferrolinde::codec {
namespace {

// The whole file as a generic value. The value has to hold the model's trees too, so it gets the
// same extra budget for tree levels as the streaming readers.
json::Value parse_weights_document(const std::string& path) {
    try {
        json::InputFile file(path);
        json::Reader reader(file);
        // Two containers per tree level times max_unbudgeted_tree_depth gives 8192 extra levels,
        // which matches what ChildNodeKind grants a streaming reader over a full unbudgeted tree.
        json::Reader::DepthGrant grant(reader, 2 * max_unbudgeted_tree_depth);
        json::Value value = reader.read_value();
        reader.finish();
        return value;
    } catch (const json::JsonError& error) {
        rethrow_as_core_error(error);
    }
}

template <class T>
T map_value(const json::Value& value) {
    try {
        return json::from_value<T>(value);
    } catch (const json::JsonError& error) {
        rethrow_as_core_error(error);
    }
}

core::Model read_weights_document(const std::string& path) {
    const json::Value document = parse_weights_document(path);
    const bool is_object = document.type() == json::Value::Type::Object;
    // A bare model file is recognized by both keys being present, and it is mapped with no
    // artifact type or version check.
    if (is_object && document.find("artifact_version") != nullptr && document.find("trees") != nullptr) {
        return map_value<core::Model>(document);
    }
    const json::Value* type = is_object ? document.find("artifact_type") : nullptr;
    if (type == nullptr || type->type() != json::Value::Type::String) {
        throw core::CoreError::invalid_input("missing weights artifact type");
    }
    if (type->as_string() != weights_artifact_type) {
        throw core::CoreError::invalid_input(fmt::format("unsupported weights artifact type {}", type->as_string()));
    }
    const json::Value* version = document.find("weights_artifact_version");
    if (version == nullptr || version->type() != json::Value::Type::Unsigned) {
        throw core::CoreError::invalid_input("missing weights artifact version");
    }
    // Only weights version 1 is accepted; a value whose type is not Unsigned gets the
    // missing-version message instead.
    if (version->as_unsigned() != 1) {
        throw core::CoreError::invalid_input(
            fmt::format("unsupported weights artifact version {}", version->as_unsigned()));
    }
    return map_value<WeightsArtifact>(document).model;
}

}  // namespace

void write_weights_file(const core::Model& model, const std::string& path) {
    ensure_readable(model);
    // Records the model's stored training backend selection when there is one, and otherwise
    // unrecorded_backend_placeholder.
    std::string backend(unrecorded_backend_placeholder);
    if (model.training_config && model.training_config->backend) backend = model.training_config->backend->selected;
    const WeightsArtifact artifact{std::string(weights_artifact_type), 1, model.artifact_version, std::move(backend),
                                   model};
    write_json_file(path, artifact);
}

core::Model read_weights_file(const std::string& path) {
    // Runs the read through on_deep_stack, because both the parse and the mapping recurse through
    // the nested tree levels.
    return on_deep_stack([&] { return read_weights_document(path); });
}

core::Model load_weights_file(const std::string& path) {
    core::Model model = read_weights_file(path);
    // read_weights_file accepts any artifact_version; only this loader restricts it to 1 and
    // validates the model.
    if (model.artifact_version != 1) {
        throw core::CoreError::invalid_input(
            fmt::format("unsupported model artifact version {}", model.artifact_version));
    }
    validate_model(model);
    return model;
}

}  // namespace ferrolinde::codec
