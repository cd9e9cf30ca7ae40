#pragma once

#include <string>

#include "core/booster/classifier_model.hpp"
#include "core/booster/config.hpp"
#include "core/booster/ranker_model.hpp"
#include "json/json.hpp"
#include "codec/graph_json.hpp"
#include "codec/metadata_json.hpp"
#include "codec/option_json.hpp"

namespace ferrolinde::codec {

// The fields the three stored training configurations share, in their order: the backend
// selection `C::backend`, then the settings every configuration `B` holds; `tail` follows them.
// Absent optional keys read as none and the keys a writer may leave out take the configuration's
// defaults, so trimmed files read as the default settings.
template <class C, class B, class... Tail>
constexpr auto training_config_record(std::string_view name, Tail... tail) {
    using json::field;
    return json::record<C>(
        name, field("backend", &C::backend).defaulted().omit_when_empty(), field("n_estimators", &B::n_estimators),
        field("learning_rate", &B::learning_rate), field("max_depth", &B::max_depth),
        field("min_samples_leaf", &B::min_samples_leaf), field("min_gain", &B::min_gain),
        field("splitters", &B::splitters), field("leaf_predictor", &B::leaf_predictor),
        field("linear_leaf_features", &B::linear_leaf_features), field("linear_lambda_l2", &B::linear_lambda_l2),
        field("constant_lambda_l2", &B::constant_lambda_l2).defaulted(), field("fuzzy", &B::fuzzy),
        field("fuzzy_bandwidth", &B::fuzzy_bandwidth), field("fuzzy_kernel", &B::fuzzy_kernel).defaulted(), tail...);
}

}  // namespace ferrolinde::codec

namespace ferrolinde::json {

template <>
struct Codec<core::TrainingConfigMetadata> {
    using B = core::BoosterConfig;
    static constexpr auto record = codec::training_config_record<core::TrainingConfigMetadata, B>(
        "TrainingConfigMetadata", field("loss", &B::loss).defaulted(),
        field("monotonic_constraints", &B::monotonic_constraints).defaulted().omit_when_empty(),
        field("interaction_constraints", &B::interaction_constraints).defaulted().omit_when_empty(),
        field("graph_split_regularization", &B::graph_split_regularization).defaulted().omit_when_empty(),
        field("graph_leaf_smoothing", &B::graph_leaf_smoothing).defaulted().omit_when_empty());
};

template <>
struct Codec<core::ClassifierTrainingConfigMetadata> {
    using B = core::ClassifierConfig;
    static constexpr auto record = codec::training_config_record<core::ClassifierTrainingConfigMetadata, B>(
        "ClassifierTrainingConfigMetadata", field("objective", &B::objective), field("class_count", &B::class_count),
        field("class_weights", &B::class_weights).defaulted().omit_when_empty(),
        field("graph_leaf_smoothing", &B::graph_leaf_smoothing).defaulted().omit_when_empty());
};

template <>
struct Codec<core::RankerTrainingConfigMetadata> {
    using B = core::RankerConfig;
    static constexpr auto record = codec::training_config_record<core::RankerTrainingConfigMetadata, B>(
        "RankerTrainingConfigMetadata", field("objective", &B::objective),
        field("graph_leaf_smoothing", &B::graph_leaf_smoothing).defaulted().omit_when_empty());
};

}  // namespace ferrolinde::json

namespace ferrolinde::codec {

// The compact texts of the `training_config_json` getters: the keys of the model file's
// `training_config`, in the same order, without white space.
std::string training_config_to_json_string(const core::TrainingConfigMetadata& config);
std::string training_config_to_json_string(const core::ClassifierTrainingConfigMetadata& config);
std::string training_config_to_json_string(const core::RankerTrainingConfigMetadata& config);

}  // namespace ferrolinde::codec
