#pragma once

#include <string>

#include "core/booster/config.hpp"
#include "json/json.hpp"
#include "py/codec/graph_json.hpp"
#include "py/codec/metadata_json.hpp"
#include "py/codec/option_json.hpp"

namespace ferrolinde::json {

// The regressor's stored configuration: the backend selection, then the BoosterConfig fields.
// Absent optional keys read as none, and the keys a writer may leave out take the defaults of
// BoosterConfig, so older or hand-trimmed files read as the default settings.
template <>
struct Codec<core::TrainingConfigMetadata> {
    using C = core::TrainingConfigMetadata;
    using B = core::BoosterConfig;
    static constexpr auto record = json::record<C>(
        "TrainingConfigMetadata", field("backend", &C::backend).defaulted().omit_when_empty(),
        field("n_estimators", &B::n_estimators), field("learning_rate", &B::learning_rate),
        field("max_depth", &B::max_depth), field("min_samples_leaf", &B::min_samples_leaf),
        field("min_gain", &B::min_gain), field("splitters", &B::splitters), field("leaf_predictor", &B::leaf_predictor),
        field("linear_leaf_features", &B::linear_leaf_features), field("linear_lambda_l2", &B::linear_lambda_l2),
        field("constant_lambda_l2", &B::constant_lambda_l2).defaulted(), field("fuzzy", &B::fuzzy),
        field("fuzzy_bandwidth", &B::fuzzy_bandwidth), field("fuzzy_kernel", &B::fuzzy_kernel).defaulted(),
        field("loss", &B::loss).defaulted(), field("monotonic_constraints", &B::monotonic_constraints).defaulted().omit_when_empty(),
        field("interaction_constraints", &B::interaction_constraints).defaulted().omit_when_empty(),
        field("graph_split_regularization", &B::graph_split_regularization).defaulted().omit_when_empty(),
        field("graph_leaf_smoothing", &B::graph_leaf_smoothing).defaulted().omit_when_empty());
};

}  // namespace ferrolinde::json

namespace ferrolinde::codec {

// The compact text of the regressor's `training_config_json` getter: the keys of the model file's
// `training_config`, in the same order, without white space.
std::string training_config_to_json_string(const core::TrainingConfigMetadata& config);

}  // namespace ferrolinde::codec
