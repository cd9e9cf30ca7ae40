/*
 * Checks that the JSON readers accept lenient documents and that the writers emit one canonical
 * text. Absent keys take defaults, and variants may be spelt as a bare name, as an object keyed by
 * the variant holding null, fields or a positional array, or by an alias. Null optionals read like
 * absent ones. Unknown keys are skipped at any nesting depth, and records may be written as arrays
 * in field order.
 */
#include <gtest/gtest.h>

#include "codec_fixtures.hpp"
#include "codec/feature_schema_json.hpp"
#include "codec/metadata_json.hpp"
#include "codec/model_json.hpp"

namespace ferrolinde::codec {
namespace {

// Left without its closing brace so that config_from can append extra keys, each starting with a
// comma, and then close the object.
const std::string required_config =
    R"({"n_estimators":5,"learning_rate":0.1,"max_depth":3,"min_samples_leaf":2,"min_gain":0.0,"splitters":["Auto"],)"
    R"("leaf_predictor":"Constant","linear_leaf_features":[],"linear_lambda_l2":1.0,"fuzzy":false,"fuzzy_bandwidth":0.0)";

// Appends `extra` to the required keys and closes the object before reading it.
core::TrainingConfigMetadata config_from(const std::string& extra) {
    return json::from_text<core::TrainingConfigMetadata>(required_config + extra + "}");
}

TEST(AcceptedDocuments, ConfigurationWithOnlyRequiredKeysTakesTheDefaults) {
    // No extra keys: every optional field must take its default.
    const auto config = config_from("");
    EXPECT_FALSE(config.backend.has_value());
    EXPECT_EQ(config.constant_lambda_l2, 0.0);
    EXPECT_EQ(config.fuzzy_kernel, core::FuzzyKernel::Linear);
    EXPECT_TRUE(config.loss.is<core::LossConfig::L2>());
    EXPECT_TRUE(config.monotonic_constraints.empty());
    EXPECT_TRUE(config.interaction_constraints.empty());
    EXPECT_FALSE(config.graph_split_regularization.has_value());
    EXPECT_FALSE(config.graph_leaf_smoothing.has_value());
    // Written back: fourteen keys, n_estimators first and loss last.
    EXPECT_EQ(training_config_to_json_string(config),
              R"({"n_estimators":5,"learning_rate":0.1,"max_depth":3,"min_samples_leaf":2,"min_gain":0.0,)"
              R"("splitters":["Auto"],"leaf_predictor":"Constant","linear_leaf_features":[],"linear_lambda_l2":1.0,)"
              R"("constant_lambda_l2":0.0,"fuzzy":false,"fuzzy_bandwidth":0.0,"fuzzy_kernel":"Linear","loss":"L2"})");
}

TEST(AcceptedDocuments, OptionSpellings) {
    // A loss may be a bare name, a name holding null, named fields or a positional array; LogL2
    // with no parameter takes 1.0.
    EXPECT_TRUE(config_from(R"(,"loss":{"L2":null})").loss.is<core::LossConfig::L2>());
    EXPECT_EQ(config_from(R"(,"loss":{"Quantile":{"alpha":0.9}})").loss, core::LossConfig(core::QuantileLossConfig{0.9}));
    EXPECT_EQ(config_from(R"(,"loss":{"Quantile":[0.9]})").loss, core::LossConfig(core::QuantileLossConfig{0.9}));
    EXPECT_EQ(config_from(R"(,"loss":{"LogL2":{}})").loss, core::LossConfig(core::LogL2LossConfig{1.0}));
    EXPECT_EQ(config_from(R"(,"loss":{"LogL2":[]})").loss, core::LossConfig(core::LogL2LossConfig{1.0}));
    EXPECT_EQ(config_from(R"(,"loss":{"Huber":{"delta":2}})").loss, core::LossConfig(core::HuberLossConfig{2.0}));
    // The alias "triangular" reads as the Linear kernel.
    EXPECT_EQ(config_from(R"(,"fuzzy_kernel":"triangular")").fuzzy_kernel, core::FuzzyKernel::Linear);
    EXPECT_EQ(config_from(R"(,"fuzzy_kernel":{"Tricube":null})").fuzzy_kernel, core::FuzzyKernel::Tricube);
    EXPECT_EQ(config_from(R"(,"monotonic_constraints":[1,-1,0])").monotonic_constraints,
              (std::vector<std::int8_t>{1, -1, 0}));
    EXPECT_EQ(config_from(R"(,"interaction_constraints":[[0,1],[2]])").interaction_constraints,
              (std::vector<std::vector<std::uint64_t>>{{0, 1}, {2}}));
    EXPECT_FALSE(config_from(R"(,"backend":null)").backend.has_value());
    // Keys of the classifier's configuration name no field of the regressor's and are skipped.
    EXPECT_EQ(config_from(R"(,"objective":"BinaryLogLoss","class_count":2,"class_weights":[1.0])"), config_from(""));
    std::string with_splitters = required_config + "}";
    // 8 is the length of `["Auto"]` (bracket, two quotes, four letters, bracket), so exactly that
    // list is replaced.
    with_splitters.replace(with_splitters.find(R"(["Auto"])"), 8,
                           R"(["Auto",{"AxisHistogram":{"bins":64}},{"Auto":null},{"Periodic":{"period":24}}])");
    const auto splitters = json::from_text<core::TrainingConfigMetadata>(with_splitters);
    EXPECT_EQ(splitters.splitters,
              (std::vector<core::SplitterKind>{core::SplitterKind::auto_(), core::SplitterKind::axis_histogram(64),
                                               core::SplitterKind::auto_(), core::SplitterKind::periodic(24.0)}));
    // A kernel read as "triangular", a parameter given as an integer: written back canonically.
    const std::string written = training_config_to_json_string(
        config_from(R"(,"fuzzy_kernel":"triangular","loss":{"Huber":{"delta":2}})"));
    // On writing, the alias becomes "Linear" and the integer delta 2 becomes 2.0.
    EXPECT_NE(written.find(R"("fuzzy_kernel":"Linear","loss":{"Huber":{"delta":2.0}})"), std::string::npos) << written;
}

TEST(AcceptedDocuments, ModelWithNullOptionalsReadsLikeOneWithout) {
    const std::string base =
        R"({"artifact_version":1,"init_prediction":0.0,"learning_rate":0.1,"feature_count":1,"trees":[])";
    const auto bare = json::from_text<core::Model>(base + "}");
    const auto nulls = json::from_text<core::Model>(
        base + R"(,"target_name":null,"metadata":null,"feature_schema":null,"training_config":null,"comment":[1,{"x":[]}]})");
    EXPECT_EQ(bare, nulls);
    EXPECT_FALSE(bare.metadata.has_value());
    EXPECT_EQ(bare.prediction_transform, core::PredictionTransform::Identity);
    // Eleven elements in declaration order read like the object form.
    EXPECT_EQ(json::from_text<core::Model>(R"([1,null,0.0,0.1,1,null,null,null,[],"Identity",[]])"), bare);
}

TEST(AcceptedDocuments, UnknownKeysOfAnyDepthAreSkipped) {
    // Three hundred nested arrays under an unknown key are still skipped. "Trees" and
    // "artifact_Version" differ from real keys only in case, so matching is case-sensitive and
    // they count as unknown.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const auto model = json::from_text<core::Model>(
        R"({"comment":)" + deep + R"(,"artifact_version":1,"init_prediction":0.0,"learning_rate":0.1,)"
        R"("feature_count":1,"Trees":{"a":[1,2,{"b":null}]},"trees":[],"artifact_Version":"x"})");
    EXPECT_TRUE(model.trees.empty());
}

TEST(AcceptedDocuments, FeatureSchemaForms) {
    // An empty object and an empty array both give the empty schema; the array form is positional,
    // names first.
    EXPECT_EQ(read_feature_schema_text("{}"), core::FeatureSchema{});
    EXPECT_EQ(read_feature_schema_text("[]"), core::FeatureSchema{});
    EXPECT_EQ(read_feature_schema_text(R"([["a"]])").names, std::vector<std::string>{"a"});
    const auto schema = read_feature_schema_text(
        R"({"kinds":["Numeric",{"Numeric":null},{"Periodic":{"period":24,"extra":[1]}},{"Periodic":[4294967295]}],)"
        R"("names":["a","b\n\"c\"","d","e"]})");
    EXPECT_EQ(schema.kinds, (std::vector<core::FeatureKind>{core::FeatureKind::numeric(), core::FeatureKind::numeric(),
                                                           core::FeatureKind::periodic(24),
                                                           core::FeatureKind::periodic(4294967295u)}));
    EXPECT_EQ(feature_schema_to_json_string(schema),
              R"({"names":["a","b\n\"c\"","d","e"],"kinds":["Numeric","Numeric",{"Periodic":{"period":24}},)"
              R"({"Periodic":{"period":4294967295}}]})");
    EXPECT_EQ(feature_schema_to_json_string(core::FeatureSchema{}), R"({"names":[],"kinds":[]})");
    // A Numeric kind holding an empty object is refused though null is accepted, and text after
    // the document is refused.
    EXPECT_THROW(read_feature_schema_text(R"({"kinds":[{"Numeric":{}}]})"), json::JsonError);
    EXPECT_THROW(read_feature_schema_text("{} x"), json::JsonError);
}

TEST(AcceptedDocuments, SmallRecordTexts) {
    // With no description, current() writes no description key at all.
    EXPECT_EQ(model_metadata_to_json_string(core::ModelMetadata::current()),
              R"({"library_name":"ferrolinde-core","library_version":"0.3.11"})");
    // The two-element array form leaves the description unset.
    const auto metadata = json::from_text<core::ModelMetadata>(R"(["a","b"])");
    EXPECT_FALSE(metadata.description.has_value());
    const std::vector<core::TrainingMetric> history{{1, "train/rmse", 2.0}, {2, "train/rmse", 1e-8}};
    // Values are written in shortest form: 2 as 2.0 and 1e-8 in exponent notation.
    EXPECT_EQ(training_history_to_json_string(history),
              R"([{"iteration":1,"name":"train/rmse","value":2.0},{"iteration":2,"name":"train/rmse","value":1e-8}])");
    EXPECT_EQ(training_history_to_json_string({}), "[]");
    EXPECT_EQ(backend_selection_to_json_string(accelerator::BackendSelection{"auto", "cpu", {}}),
              R"({"requested":"auto","selected":"cpu","available":[]})");
}

}  // namespace
}  // namespace ferrolinde::codec
