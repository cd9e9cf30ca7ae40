/*
 * Reads and writes classifier and ranker model files and JSON texts through the JSON codecs.
 * Writers call ensure_readable on the model before serialising it. File readers only parse. The
 * load_* functions also refuse any artifact_version other than 1 and then validate the model. Text
 * readers validate but never check the version, and text writers serialise inside on_deep_stack.
 */
#include <fmt/format.h>

#include "core/core_error.hpp"
#include "codec/booster_models_json.hpp"
#include "codec/deep_stack.hpp"
#include "codec/json_file.hpp"
#include "codec/model_validation.hpp"

namespace ferrolinde::codec {

void write_classifier_model_file(const core::ClassifierModel& model, const std::string& path) {
    // Runs before write_json_file, so its check happens before any byte of the file is written.
    ensure_readable(model);
    write_json_file(path, model);
}

core::ClassifierModel read_classifier_model_file(const std::string& path) {
    return read_json_file<core::ClassifierModel>(path);
}

core::ClassifierModel load_classifier_model_file(const std::string& path) {
    core::ClassifierModel model = read_classifier_model_file(path);
    // The version is checked before validation, so a file of another version is refused with a
    // message naming its version rather than by whichever structural check fails first.
    if (model.artifact_version != 1) {
        throw core::CoreError::invalid_input(
            fmt::format("unsupported classifier model artifact version {}", model.artifact_version));
    }
    validate_classifier_model(model);
    return model;
}

void write_ranker_model_file(const core::RankerModel& model, const std::string& path) {
    ensure_readable(model);
    write_json_file(path, model);
}

// Parses only: no version gate and no validation, unlike load_ranker_model_file below.
core::RankerModel read_ranker_model_file(const std::string& path) { return read_json_file<core::RankerModel>(path); }

core::RankerModel load_ranker_model_file(const std::string& path) {
    core::RankerModel model = read_ranker_model_file(path);
    if (model.artifact_version != 1) {
        throw core::CoreError::invalid_input(
            fmt::format("unsupported ranker model artifact version {}", model.artifact_version));
    }
    validate_ranker_model(model);
    return model;
}

std::string classifier_model_to_json_text(const core::ClassifierModel& model, json::Style style) {
    ensure_readable(model);
    // The text is built inside the on_deep_stack callback, and the callback's return value is what
    // this function returns.
    return on_deep_stack([&] { return json::to_text(model, style); });
}

core::ClassifierModel read_classifier_model_text(std::string_view text) {
    // Validated but not version-gated, so a text whose artifact_version is 2 passes if its fields
    // validate.
    core::ClassifierModel model = read_json_text<core::ClassifierModel>(text);
    validate_classifier_model(model);
    return model;
}

std::string ranker_model_to_json_text(const core::RankerModel& model, json::Style style) {
    ensure_readable(model);
    return on_deep_stack([&] { return json::to_text(model, style); });
}

core::RankerModel read_ranker_model_text(std::string_view text) {
    core::RankerModel model = read_json_text<core::RankerModel>(text);
    validate_ranker_model(model);
    return model;
}

}  // namespace ferrolinde::codec
