/*
 * Checks how deep model artifacts, training rows and fit options are read from and written to
 * JSON. Each type accepts either an object, where keys left out take defaults and unknown keys can
 * be skipped, or an array that fills fields in order and may stop early when the trailing fields
 * have defaults. read_error turns a refused read into its message without the position suffix, and
 * a parameterised table pairs bad inputs with their exact messages, which shows which fault is
 * reported first. The write cases check key order, null for absent optionals and non-finite
 * numbers, and doubles written with a decimal point.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "neural/artifact/deep_artifact_json.hpp"
#include "neural/artifact/deep_rows_json.hpp"

namespace ferrolinde::neural {
namespace {

// Returns the JsonError message cut before " at line ", so the expected messages hold wherever the
// fault sits; a message without that marker is kept whole, since find gives npos. A read that
// succeeds returns "ok".
template <class T>
std::string read_error(std::string_view text) {
    try {
        json::from_text<T>(text);
    } catch (const json::JsonError& error) {
        const std::string message = error.what();
        return message.substr(0, message.find(" at line "));
    }
    return "ok";
}

// Every key the event artifact requires, listed out of field order; the read succeeds because
// object keys are matched by name.
constexpr std::string_view kEventRequired =
    R"({"schema_hash":"event:1:1","calibration":{},"temperature":1,"intercept":2,"feature_weights":[0.5],)"
    R"("feature_means":[1],"model_version":"1","model_class":"EventOutcomeModel"})";

// The pair artifact's required keys; the rest of its 27 fields must come from defaults.
constexpr std::string_view kPairRequired =
    R"({"model_class":"DirectionalPairForecaster","model_version":"1","pair_weights":{},"source_weights":{},)"
    R"("target_weights":{},"feature_means":[],"feature_weights":[],"intercept":0,"global_mean":0,"schema_hash":"h"})";

TEST(DeepArtifactJson, RequiredKeysOnlyTakeTheDefaults) {
    const auto event = json::from_text<DeepEventArtifact>(kEventRequired);
    EXPECT_EQ(event.intercept, 2.0);
    // Omitted hidden layers read as empty, and the backend reads as the library default.
    EXPECT_TRUE(event.hidden_weights.empty() && event.hidden_biases.empty() && event.output_weights.empty());
    EXPECT_EQ(event.backend, accelerator::default_backend_selection());

    const auto pair = json::from_text<DeepDirectionalPairArtifact>(kPairRequired);
    EXPECT_EQ(pair.architecture, "shrinkage_effects");
    // The artifact's loss defaults to an empty string, unlike the fit options, whose loss defaults
    // to "squared_error".
    EXPECT_EQ(pair.loss, "");
    EXPECT_EQ(pair.seed, 0u);
    EXPECT_EQ(pair.embedding_dim, 0u);
    EXPECT_TRUE(pair.source_id_map.empty() && pair.train_metrics.empty() && pair.hidden_weights.empty());
}

TEST(DeepArtifactJson, ArraysFillKeysInOrder) {
    // An event array of 11 values takes the default backend; the array of a pair artifact may stop
    // after its eleventh key.
    const auto event = json::from_text<DeepEventArtifact>(
        R"(["EventOutcomeModel","1",[1],[0.5],2,[[0.1]],[0],[1],1,{"positive_rate":0.5},"event:1:1"])");
    // The sixth value fills hidden_weights and the tenth fills calibration, so array positions
    // follow field order, not the key order of the object example above.
    EXPECT_EQ(event.hidden_weights, (DeepMatrix{{0.1}}));
    EXPECT_EQ(event.calibration.at("positive_rate"), 0.5);
    const auto pair = json::from_text<DeepDirectionalPairArtifact>(
        R"(["DirectionalPairForecaster","1","pair_embedding_mlp",{},{},{},[],[],0,0,"h"])");
    EXPECT_EQ(pair.architecture, "pair_embedding_mlp");
    const auto residual = json::from_text<DeepServiceResidualArtifact>(
        R"(["ServiceTimeResidualModel","1",[0],[0],1,1,[],[],[],0.5,"s"])");
    EXPECT_EQ(residual.residual_scale, 0.5);
    // Two values fill architecture and embedding_dim, and hidden_dim keeps its default of 12.
    const auto options = json::from_text<DirectionalPairFitOptions>(R"(["pair_embedding_mlp",8])");
    EXPECT_EQ(options.embedding_dim, 8u);
    EXPECT_EQ(options.hidden_dim, 12u);
    // An empty array and an empty object both give the all-default options.
    EXPECT_EQ(json::from_text<DirectionalPairFitOptions>("[]"), DirectionalPairFitOptions{});
    EXPECT_EQ(json::from_text<DirectionalPairFitOptions>("{}"), DirectionalPairFitOptions{});
    // The null third value leaves timestamp empty, and the fourth value fills features.
    const auto row = json::from_text<DeepDirectionalPairRow>(R"(["a","b",null,[0.5],2.0])");
    EXPECT_EQ(row.features, (std::vector<double>{0.5}));
    EXPECT_FALSE(row.timestamp.has_value());
    // A null in the array form reads the same as leaving the key out of the object form.
    const auto service = json::from_text<DeepServiceResidualRow>("[12,null,[0.1]]");
    EXPECT_EQ(service, json::from_text<DeepServiceResidualRow>(R"({"baseline_value":12,"features":[0.1]})"));
}

TEST(DeepArtifactJson, ResponseMonotoneIsOptional) {
    const std::string base =
        R"("model_class":"ResponseCurveModel","model_version":"1","response_type":"binary","feature_means":[0],)"
        R"("feature_weights":[0],"intercept":0,"candidate_slope":1,"calibration":{"b":1,"a":2,"b":3},"schema_hash":"x")";
    const auto absent = json::from_text<DeepResponseArtifact>("{" + base + "}");
    EXPECT_FALSE(absent.monotone.has_value());
    EXPECT_EQ(absent.calibration.at("b"), 3.0);  // a repeated map key keeps its later value
    // An explicit null monotone reads the same as an absent one.
    EXPECT_EQ(json::from_text<DeepResponseArtifact>("{" + base + R"(,"monotone":null})"), absent);
    // Written back, the absent monotone is null and the map is in key order.
    const std::string written = json::to_text(absent);
    EXPECT_NE(written.find(R"("monotone":null)"), std::string::npos);
    EXPECT_NE(written.find(R"("calibration":{"a":2.0,"b":3.0})"), std::string::npos) << written;
    // A number in place of the mode string is refused with the reader's type message.
    EXPECT_EQ(read_error<DeepResponseArtifact>("{" + base + R"(,"monotone":1})"),
              "invalid type: integer `1`, expected a string");
}

// One refusal case: a name for the generated test, the read_error instance to run, the input text
// and the expected message.
struct ReaderCase {
    const char* name;
    std::string (*read)(std::string_view);
    const char* text;
    const char* message;
};

class DeepReaderRefusals : public ::testing::TestWithParam<ReaderCase> {};

// Runs the case's reader on its text and compares the returned message with the expected one.
TEST_P(DeepReaderRefusals, Message) { EXPECT_EQ(GetParam().read(GetParam().text), GetParam().message); }

// The cases show which error wins: a short array names the struct's full element count, extra
// elements report trailing characters (options hold at most 11), a wrongly typed value is refused
// before missing fields are reported, missing fields are named in a fixed order starting with
// model_class, and count fields refuse floats and negatives.
INSTANTIATE_TEST_SUITE_P(
    Table, DeepReaderRefusals,
    ::testing::Values(
        ReaderCase{"event_five", &read_error<DeepEventArtifact>, R"(["EventOutcomeModel","1",[1],[0.5],2])",
                   "invalid length 8, expected struct DeepEventArtifact with 12 elements"},
        ReaderCase{"event_thirteen", &read_error<DeepEventArtifact>,
                   R"(["E","1",[],[],0,[],[],[],1,{},"h",["cpu","cpu",["cpu"]],1])", "trailing characters"},
        ReaderCase{"response_three", &read_error<DeepResponseArtifact>, R"(["R","1","binary"])",
                   "invalid length 3, expected struct DeepResponseArtifact with 14 elements"},
        ReaderCase{"pair_two", &read_error<DeepDirectionalPairArtifact>, R"(["D","1"])",
                   "invalid length 3, expected struct DeepDirectionalPairArtifact with 27 elements"},
        ReaderCase{"residual_ten", &read_error<DeepServiceResidualArtifact>, R"(["S","1",[0],[0],1,1,[],[],[],0.5])",
                   "invalid length 10, expected struct DeepServiceResidualArtifact with 12 elements"},
        ReaderCase{"residual_six", &read_error<DeepServiceResidualArtifact>, R"(["S","1",[0],[0],1,1])",
                   "invalid length 9, expected struct DeepServiceResidualArtifact with 12 elements"},
        ReaderCase{"temporal_missing_window", &read_error<DeepTemporalEntityArtifact>,
                   R"({"model_class":"T","model_version":"1","lookback":1,"horizon":1,"entity_count":1,)"
                   R"("attention_heads":2,"attention_queries":[],"attention_keys":[],"decoder_weights":[],)"
                   R"("intercepts":[],"residual_scales":[],"schema_hash":"h"})",
                   "missing field `last_window`"},
        ReaderCase{"temporal_lookback_first", &read_error<DeepTemporalEntityArtifact>,
                   R"({"model_class":"T","model_version":"1"})", "missing field `lookback`"},
        ReaderCase{"temporal_float_count", &read_error<DeepTemporalEntityArtifact>,
                   R"({"lookback":24.0})", "invalid type: floating point `24.0`, expected usize"},
        ReaderCase{"temporal_negative_count", &read_error<DeepTemporalEntityArtifact>, R"({"lookback":-1})",
                   "invalid value: integer `-1`, expected usize"},
        ReaderCase{"temporal_flat_decoders", &read_error<DeepTemporalEntityArtifact>,
                   R"({"decoder_weights":[[1.0,2.0]]})", "invalid type: floating point `1.0`, expected a sequence"},
        ReaderCase{"empty_object", &read_error<DeepTemporalEntityArtifact>, "{}", "missing field `model_class`"},
        ReaderCase{"empty_text", &read_error<DeepEventArtifact>, "", "EOF while parsing a value"},
        ReaderCase{"null", &read_error<DeepEventArtifact>, "null",
                   "invalid type: null, expected struct DeepEventArtifact"},
        ReaderCase{"trailing", &read_error<DeepEventArtifact>,
                   R"({"schema_hash":"h","calibration":{},"temperature":1,"intercept":2,"feature_weights":[],)"
                   R"("feature_means":[],"model_version":"1","model_class":"E"} x)",
                   "trailing characters"},
        ReaderCase{"duplicate", &read_error<DeepEventArtifact>, R"({"intercept":1,"intercept":1})",
                   "duplicate field `intercept`"},
        ReaderCase{"hidden_null", &read_error<DeepEventArtifact>, R"({"hidden_weights":null})",
                   "invalid type: null, expected a sequence"},
        ReaderCase{"calibration_list", &read_error<DeepEventArtifact>, R"({"calibration":[]})",
                   "invalid type: sequence, expected a map"},
        ReaderCase{"seed_float", &read_error<DeepDirectionalPairArtifact>, R"({"seed":7.0})",
                   "invalid type: floating point `7.0`, expected u64"},
        ReaderCase{"seed_negative", &read_error<DeepDirectionalPairArtifact>, R"({"seed":-1})",
                   "invalid value: integer `-1`, expected u64"},
        ReaderCase{"row_short", &read_error<DeepDirectionalPairRow>, R"(["a","b",null,[0.5]])",
                   "invalid length 4, expected struct DeepDirectionalPairRow with 5 elements"},
        ReaderCase{"row_no_source", &read_error<DeepDirectionalPairRow>, R"({"target_id":"b","features":[]})",
                   "missing field `source_id`"},
        ReaderCase{"row_float_timestamp", &read_error<DeepDirectionalPairRow>, R"({"timestamp":1.7e9})",
                   "invalid type: floating point `1700000000.0`, expected i64"},
        ReaderCase{"response_no_value", &read_error<DeepResponseRow>, R"({"features":[1]})",
                   "missing field `candidate_value`"},
        ReaderCase{"service_null_features", &read_error<DeepServiceResidualRow>,
                   R"({"baseline_value":1,"features":null})", "invalid type: null, expected a sequence"},
        ReaderCase{"rows_not_list", &read_error<std::vector<DeepServiceResidualRow>>, "{}",
                   "invalid type: map, expected a sequence"},
        ReaderCase{"third_row", &read_error<std::vector<DeepDirectionalPairRow>>,
                   R"([{"source_id":"a","target_id":"b","features":[]},["a","b",null,[],null],{"source_id":"a","target_id":"b"}])",
                   "missing field `features`"},
        ReaderCase{"options_twelve", &read_error<DirectionalPairFitOptions>,
                   R"(["a",1,2,3,4,5,6,7,8,9,"l",0])", "trailing characters"},
        ReaderCase{"options_float_epochs", &read_error<DirectionalPairFitOptions>, R"({"epochs":50.0})",
                   "invalid type: floating point `50.0`, expected usize"},
        ReaderCase{"options_architecture_twice", &read_error<DirectionalPairFitOptions>,
                   R"({"architecture":"a","architecture":"a"})", "duplicate field `architecture`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepArtifactJson, NullFloatsReadAsNaNAndUnknownKeysAreSkipped) {
    // Non-finite floats are written as null and read back as NaN, so a written artifact always reads.
    DeepServiceResidualArtifact artifact;
    artifact.model_class = "ServiceTimeResidualModel";
    artifact.model_version = "1";
    artifact.residual_scale = std::numeric_limits<double>::infinity();
    artifact.backend = accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
    const std::string text = json::to_text(artifact);
    EXPECT_NE(text.find(R"("residual_scale":null)"), std::string::npos);
    // The null written for infinity reads back as NaN, not as infinity.
    EXPECT_TRUE(std::isnan(json::from_text<DeepServiceResidualArtifact>(text).residual_scale));

    // "notes" is not a known key, so it is skipped even when repeated and nested; the duplicate
    // check applies to known fields such as architecture in the table.
    const auto options = json::from_text<DirectionalPairFitOptions>(
        R"({"batch_size":32,"notes":{"a":[1,2]},"notes":1,"epochs":50,"learning_rate":1})");
    EXPECT_EQ(options.epochs, 50u);
    EXPECT_EQ(options.learning_rate, 1.0);
    // Keys left out keep their defaults: architecture "shrinkage_effects" and loss
    // "squared_error".
    EXPECT_EQ(options.architecture, "shrinkage_effects");
    EXPECT_EQ(options.loss, "squared_error");
}

TEST(DeepArtifactJson, PredictionRowsAreWrittenCompactly) {
    // The absent group_id, the absent calibrated probability and the NaN response probability are
    // all written as null, and 2.0 keeps its decimal point.
    const std::vector<DeepResponsePrediction> rows = {
        DeepResponsePrediction{std::nullopt, std::string("c1"), 2.0, 0.5, std::nan(""), std::nullopt}};
    EXPECT_EQ(json::to_text(rows),
              R"([{"group_id":null,"candidate_id":"c1","candidate_value":2.0,"response_score":0.5,)"
              R"("response_probability":null,"calibrated_probability":null}])");
    // The quantiles come back in the written text with the same digits they were given, and keys
    // follow field order with no spaces.
    EXPECT_EQ(json::to_text(DeepServiceResidualPrediction{10.0, 1.0, 8.7184484344554, 11.2815515655446}),
              R"({"prediction":10.0,"residual_mean":1.0,"lower_quantile":8.7184484344554,"upper_quantile":11.2815515655446})");
}

}  // namespace
}  // namespace ferrolinde::neural
