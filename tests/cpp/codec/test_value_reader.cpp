/*
 * Checks how json::from_value maps an already parsed json::Value into core::Model, and which
 * errors it raises. Three helpers place a JSON fragment into an otherwise valid model document: at
 * a single tree's root, as training_config, or as feature_schema. The parameterised suite parses
 * each document, which must succeed, then expects the mapping to throw a JsonError with no
 * position and an exact message. Separate tests cover repeated keys, the positional forms of loss
 * parameter records and linear-leaf models, and the payload objects of split variants.
 */
#include <gtest/gtest.h>

#include "codec/model_json.hpp"

namespace ferrolinde::codec {
namespace {

// The header fields are all valid and feature_count is 4, so only the supplied root text can make
// the mapping fail.
std::string model_with_root(const std::string& root) {
    return R"({"artifact_version":1,"init_prediction":0.0,"learning_rate":0.1,"feature_count":4,"trees":[{"root":)" +
           root + "}]}";
}

// The tree list is empty, so the only part of the model that gets mapped in a non-trivial way is
// the supplied training_config text.
std::string model_with_config(const std::string& config) {
    return R"({"artifact_version":1,"init_prediction":0.0,"learning_rate":0.1,"feature_count":4,"training_config":)" +
           config + R"(,"trees":[]})";
}

// Like model_with_config, but the fragment fills feature_schema.
std::string model_with_schema(const std::string& schema) {
    return R"({"artifact_version":1,"init_prediction":0.0,"learning_rate":0.1,"feature_count":4,"feature_schema":)" +
           schema + R"(,"trees":[]})";
}

// name becomes the gtest case name through the lambda at the end of the instantiation, and message
// is compared in full with what().
struct ValueCase {
    const char* name;
    std::string document;
    std::string message;  // the generic-value path carries no position
};

class ValueReaderRefusal : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueReaderRefusal, MessageWithoutPosition) {
    const ValueCase& c = GetParam();
    // Every case document is well-formed JSON, so parsing succeeds and any error comes from the
    // mapping step below.
    const json::Value value = json::parse(c.document);
    try {
        // The mapped model is discarded: only the throw is checked, and returning normally fails
        // the case.
        json::from_value<core::Model>(value);
        FAIL() << "mapped without error";
    } catch (const json::JsonError& error) {
        EXPECT_FALSE(error.has_position());
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// Two cases show how errors are ordered. In missing_in_key_order, all three absent header fields
// are missing, but only artifact_version is named. In first_bad_key_in_byte_order, learning_rate
// holds "x" and init_prediction holds "y". The error names "y", because init_prediction sorts
// before learning_rate by bytes, even though learning_rate comes first in the text. In
// tree_too_long, a tree written as the array [node, 2] is refused for its length.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueReaderRefusal,
    ::testing::Values(
        ValueCase{"node_two_keys", model_with_root(R"({"Leaf":{"value":1,"sample_weight_sum":1,"training_loss":0},"X":1})"),
                  "invalid value: map, expected map with a single key"},
        ValueCase{"node_number", model_with_root("3"), "invalid type: integer `3`, expected string or map"},
        ValueCase{"leaf_positional", model_with_root(R"({"Leaf":[1,1,0]})"), "invalid type: sequence, expected struct variant"},
        ValueCase{"tree_too_long", R"({"artifact_version":1,"init_prediction":0,"learning_rate":0.1,"feature_count":1,)"
                                   R"("trees":[[{"Leaf":{"value":1,"sample_weight_sum":1,"training_loss":0}},2]]})",
                  "invalid length 2, expected fewer elements in array"},
        ValueCase{"missing_in_key_order", R"({"trees":[],"feature_count":1})", "missing field `artifact_version`"},
        ValueCase{"first_bad_key_in_byte_order", R"({"learning_rate":"x","init_prediction":"y","artifact_version":1,)"
                                                 R"("feature_count":1,"trees":[]})",
                  "invalid type: string \"y\", expected f64"},
        // Option enumerations, schemas and small records take only their object payloads here.
        ValueCase{"splitter_payload_positional", model_with_config(R"({"splitters":[{"Periodic":[24]}]})"),
                  "invalid type: sequence, expected struct variant"},
        ValueCase{"splitter_payload_as_string", model_with_config(R"({"splitters":["AxisHistogram"]})"),
                  "invalid type: unit variant, expected struct variant"},
        ValueCase{"loss_payload_null", model_with_config(R"({"loss":{"Huber":null}})"),
                  "invalid type: null, expected struct HuberLossConfig"},
        ValueCase{"loss_payload_as_string", model_with_config(R"({"loss":"Huber"})"),
                  "invalid type: unit variant, expected newtype variant"},
        ValueCase{"loss_unit_with_value", model_with_config(R"({"loss":{"L2":0}})"), "invalid type: integer `0`, expected unit"},
        ValueCase{"loss_number", model_with_config(R"({"loss":2})"), "invalid type: integer `2`, expected string or map"},
        ValueCase{"schema_kind_positional", model_with_schema(R"({"kinds":[{"Periodic":[24]}]})"),
                  "invalid type: sequence, expected struct variant"},
        ValueCase{"schema_kind_empty_object", model_with_schema(R"({"kinds":[{}]})"),
                  "invalid value: map, expected map with a single key"},
        ValueCase{"schema_three_elements", model_with_schema(R"([[],[],[]])"),
                  "invalid length 3, expected fewer elements in array"},
        ValueCase{"kernel_lower_case", model_with_config(R"({"fuzzy_kernel":"linear"})"),
                  "unknown variant `linear`, expected one of `Linear`, `triangular`, `Gaussian`, `Exponential`, "
                  "`Bisquare`, `Epanechnikov`, `Tricube`"}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal message here carries a line and column, unlike the messages of the value-mapping
// suite above, and the streaming reader from_text refuses the same text.
TEST(ValueReader, RepeatedKeysAreRefusedAsByTheStreamingReaders) {
    const std::string text =
        R"({"artifact_version":1,"init_prediction":5.0,"init_prediction":0.25,"learning_rate":0.1,"feature_count":1,"trees":[]})";
    try {
        json::from_value<core::Model>(json::parse(text));
        ADD_FAILURE() << "a repeated key was read";
    } catch (const json::JsonError& error) {
        EXPECT_EQ(std::string(error.what()), "duplicate field `init_prediction` at line 1 column 61");
    }
    EXPECT_THROW(json::from_text<core::Model>(text), json::JsonError);
}

TEST(ValueReader, LossParameterRecordsTakeThePositionalForm) {
    // The text stops right after "loss":, so each use appends a loss payload plus the brace that
    // closes the training_config object.
    const std::string config =
        R"({"n_estimators":1,"learning_rate":0.1,"max_depth":3,"min_samples_leaf":1,"min_gain":0.0,"splitters":[],)"
        R"("leaf_predictor":"Constant","linear_leaf_features":[],"linear_lambda_l2":1.0,"fuzzy":false,)"
        R"("fuzzy_bandwidth":0.0,"loss":)";
    const auto quantile =
        json::from_value<core::Model>(json::parse(model_with_config(config + R"({"Quantile":[0.9]}})")));
    // training_config is dereferenced without a check because the document always supplies one.
    EXPECT_EQ(quantile.training_config->loss, (core::LossConfig{core::QuantileLossConfig{0.9}}));
    // An empty positional array for LogL2 maps to a LogL2LossConfig holding 1.0, while Quantile's
    // one-element array supplies alpha 0.9.
    const auto log_l2 = json::from_value<core::Model>(json::parse(model_with_config(config + R"({"LogL2":[]}})")));
    EXPECT_EQ(log_l2.training_config->loss, (core::LossConfig{core::LogL2LossConfig{1.0}}));
}

// The fuzzy split wraps an Axis base split, and its kernel is the object {"triangular":null}. The
// left child is a LinearLeaf whose model is given as the positional triple [0.5,[1.0],[2]].
TEST(ValueReader, PositionalRecordsAndPayloadObjects) {
    const auto model = json::from_value<core::Model>(json::parse(model_with_root(
        R"({"Branch":{"split":{"Fuzzy":{"base":{"Axis":{"feature":1,"threshold":0.5,"missing_goes_left":true}},)"
        R"("bandwidth":0.1,"kernel":{"triangular":null}}},"left":{"LinearLeaf":{"model":[0.5,[1.0],[2]],)"
        R"("sample_weight_sum":1,"training_loss":0}},"right":{"Leaf":{"value":1,"sample_weight_sum":1,"training_loss":0}},)"
        R"("gain":0.5,"sample_weight_sum":2}})")));
    // get_if is dereferenced without a null check, since the document builds the root as a Branch.
    const auto& branch = *model.trees[0].root.get_if<core::Node::Branch>();
    // The kernel key "triangular" with a null payload reads as FuzzyKernel::Linear.
    EXPECT_EQ(branch.split.get_if<core::Split::Fuzzy>()->kernel, core::FuzzyKernel::Linear);
    EXPECT_EQ(branch.left->get_if<core::Node::LinearLeaf>()->model, (core::LinearLeafModel{0.5, {1.0}, {2}}));
}

}  // namespace
}  // namespace ferrolinde::codec
