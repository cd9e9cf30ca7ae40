#pragma once

#include <string>
#include <string_view>

#include "core/booster/classifier_model.hpp"
#include "core/booster/ranker_model.hpp"
#include "json/json.hpp"
#include "codec/feature_schema_json.hpp"
#include "codec/metadata_json.hpp"
#include "codec/training_config_json.hpp"
#include "codec/tree_json.hpp"

namespace ferrolinde::json {

template <>
struct Codec<core::ClassifierModel> {
    using M = core::ClassifierModel;
    static constexpr auto record = json::record<M>(
        "ClassifierModel", field("artifact_version", &M::artifact_version),
        field("metadata", &M::metadata).defaulted().omit_when_empty(), field("objective", &M::objective),
        field("init_margins", &M::init_margins), field("learning_rate", &M::learning_rate),
        field("feature_count", &M::feature_count),
        field("feature_schema", &M::feature_schema).defaulted().omit_when_empty(),
        field("class_values", &M::class_values),
        field("training_config", &M::training_config).defaulted().omit_when_empty(),
        field("training_history", &M::training_history).defaulted().omit_when_empty(), field("trees", &M::trees));
};

template <>
struct Codec<core::RankerModel> {
    using M = core::RankerModel;
    static constexpr auto record = json::record<M>(
        "RankerModel", field("artifact_version", &M::artifact_version),
        field("metadata", &M::metadata).defaulted().omit_when_empty(), field("objective", &M::objective),
        field("init_score", &M::init_score), field("learning_rate", &M::learning_rate),
        field("feature_count", &M::feature_count),
        field("feature_schema", &M::feature_schema).defaulted().omit_when_empty(),
        field("training_config", &M::training_config).defaulted().omit_when_empty(),
        field("training_history", &M::training_history).defaulted().omit_when_empty(), field("trees", &M::trees));
};

}  // namespace ferrolinde::json

namespace ferrolinde::codec {

// The classifier's and the ranker's model files, as the regressor's (model_json.hpp): written
// through a temporary file that replaces the target only once complete, streamed back through an
// 8192-byte buffer; `load_*` adds the version gate and the checks of model_validation.hpp.
void write_classifier_model_file(const core::ClassifierModel& model, const std::string& path);
core::ClassifierModel read_classifier_model_file(const std::string& path);
core::ClassifierModel load_classifier_model_file(const std::string& path);

void write_ranker_model_file(const core::RankerModel& model, const std::string& path);
core::RankerModel read_ranker_model_file(const std::string& path);
core::RankerModel load_ranker_model_file(const std::string& path);

// The texts of the two records, as `model_to_json_text` and `read_model_text` are for the
// regressor: read and written on the deep stack, read texts checked but their version not gated.
std::string classifier_model_to_json_text(const core::ClassifierModel& model, json::Style style);
core::ClassifierModel read_classifier_model_text(std::string_view text);
std::string ranker_model_to_json_text(const core::RankerModel& model, json::Style style);
core::RankerModel read_ranker_model_text(std::string_view text);

}  // namespace ferrolinde::codec
