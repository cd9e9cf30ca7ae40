/*
 * Checks the exact error messages, with line and column, that the JSON readers give for malformed
 * or mistyped model documents. Each Refusal pairs a document with its expected message; most
 * documents are built from model_with, config_with and branch_with so that one part alone is
 * wrong. The same table runs through the generic text reader, which must throw JsonError with
 * exactly that text. It also runs through read_model_file, which must throw a Serialization
 * CoreError whose detail matches up to its last " column " and whose what() is "serialization
 * error: " plus the detail.
 */
#include <gtest/gtest.h>

#include "codec_fixtures.hpp"
#include "core/core_error.hpp"
#include "codec/booster_models_json.hpp"
#include "codec/model_json.hpp"

namespace ferrolinde::codec {
namespace {

using testing::ScratchFolder;
using testing::write_file;

// A regressor document around one tree root and one configuration, for cases that change a part.
std::string model_with(const std::string& root, const std::string& config = "") {
    // Expected columns in the table count characters from the start of this prefix; for instance,
    // the trailing " x" after the leaf model is reported at column 170, so any edit here shifts
    // every position.
    std::string text = R"({"artifact_version":1,"init_prediction":0.0,"learning_rate":0.1,"feature_count":4,)";
    // The configuration goes before trees, and its comma is added here.
    if (!config.empty()) text += R"("training_config":)" + config + ",";
    // The root becomes the only tree, in object form under a root key.
    return text + R"("trees":[{"root":)" + root + "}]}";
}

std::string config_with(const std::string& extra, const std::string& splitters = R"(["Auto"])",
                        const std::string& leaf_predictor = R"("Constant")") {
    // extra is placed right after fuzzy_bandwidth, so it must begin with a comma; splitters and
    // leaf_predictor are raw JSON inserted as given.
    return R"({"n_estimators":1,"learning_rate":0.1,"max_depth":3,"min_samples_leaf":1,"min_gain":0.0,"splitters":)" +
           splitters + R"(,"leaf_predictor":)" + leaf_predictor +
           R"(,"linear_leaf_features":[],"linear_lambda_l2":1.0,"fuzzy":false,"fuzzy_bandwidth":0.0)" + extra + "}";
}

// A leaf with all three fields, used as the tree root and as both children in branch_with.
const std::string leaf = R"({"Leaf":{"value":1.0,"sample_weight_sum":2.0,"training_loss":0.0}})";

std::string branch_with(const std::string& split) {
    // Only the split varies; gain and sample_weight_sum stay fixed.
    return R"({"Branch":{"split":)" + split + R"(,"left":)" + leaf + R"(,"right":)" + leaf +
           R"(,"gain":0.5,"sample_weight_sum":2.0}})";
}

// A document with the exact message the generic reader must give for it.
struct Refusal {
    const char* name;
    std::string document;
    std::string message;  // the reader's text with its position
};

std::vector<Refusal> model_refusals() {
    // Where the error lands shows which shapes are accepted. Tree, Split::Axis and whole models
    // also read from arrays, and SparseListContainsAny takes sparse_feature while
    // SparseSetContainsAny wants feature. A null value still counts as present for duplicate
    // fields, and 128 is refused because it exceeds the i8 maximum of 127.
    return {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"blank", "  \n ", "EOF while parsing a value at line 2 column 1"},
        {"trailing", model_with(leaf) + " x", "trailing characters at line 1 column 170"},
        {"truncated", model_with(leaf).substr(0, 60), "EOF while parsing a value at line 1 column 60"},
        {"missing_first_required",
         R"({"artifact_version":1,"learning_rate":0.1,"feature_count":1})", "missing field `init_prediction` at line 1 column 60"},
        {"duplicate",
         R"({"artifact_version":1,"learning_rate":0.1,"learning_rate":0.1})", "duplicate field `learning_rate` at line 1 column 57"},
        {"duplicate_after_null",
         R"({"metadata":null,"metadata":null})", "duplicate field `metadata` at line 1 column 27"},
        {"version_too_large", R"({"artifact_version":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {"version_float", R"({"artifact_version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
        {"version_negative", R"({"artifact_version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {"history_null", R"({"training_history":null})", "invalid type: null, expected a sequence at line 1 column 24"},
        {"tree_null", R"({"trees":[null]})", "invalid type: null, expected struct Tree at line 1 column 14"},
        {"tree_empty_array", R"({"trees":[[]]})", "invalid length 0, expected struct Tree with 1 element at line 1 column 12"},
        {"tree_two_elements", R"({"trees":[[)" + leaf + "," + leaf + "]]}", "trailing characters at line 1 column 79"},
        {"tree_root_case", R"({"trees":[{"Root":1}]})", "missing field `root` at line 1 column 20"},
        {"root_null", model_with("null"), "expected value at line 1 column 100"},
        {"unknown_node", model_with(R"({"Leef":{}})"),
         "unknown variant `Leef`, expected one of `Leaf`, `LinearLeaf`, `Branch` at line 1 column 106"},
        {"node_as_string", model_with(R"("Branch")"), "invalid type: unit variant, expected struct variant at line 1 column 108"},
        {"node_second_key", model_with(R"({"Leaf":{"value":1.0,"sample_weight_sum":2.0,"training_loss":0.0},"x":1})"),
         "expected value at line 1 column 164"},
        {"node_empty_object", model_with("{}"), "expected value at line 1 column 101"},
        {"node_payload_number", model_with(R"({"Leaf":5})"),
         "invalid type: integer `5`, expected struct variant Node::Leaf at line 1 column 108"},
        {"leaf_duplicate", model_with(R"({"Leaf":{"value":1.0,"value":1.0}})"), "duplicate field `value` at line 1 column 127"},
        {"leaf_empty", model_with(R"({"Leaf":{}})"), "missing field `value` at line 1 column 109"},
        {"branch_missing_left", model_with(R"({"Branch":{"split":{"Axis":[0,1.0,true]},"right":)" + leaf + "}}"),
         "missing field `left` at line 1 column 215"},
        {"axis_missing_flag", model_with(branch_with(R"({"Axis":{"feature":0,"threshold":1.0}})")),
         "missing field `missing_goes_left` at line 1 column 155"},
        {"axis_short_array", model_with(branch_with(R"({"Axis":[3,0.25]})")),
         "invalid length 2, expected struct variant Split::Axis with 3 elements at line 1 column 134"},
        {"axis_long_array", model_with(branch_with(R"({"Axis":[3,0.25,true,1]})")), "trailing characters at line 1 column 140"},
        {"axis_trailing_comma", model_with(branch_with(R"({"Axis":[3,0.25,true,]})")), "trailing comma at line 1 column 140"},
        {"feature_fraction", model_with(branch_with(R"({"Axis":[1.5,0.25,true]})")),
         "invalid type: floating point `1.5`, expected usize at line 1 column 130"},
        {"feature_negative", model_with(branch_with(R"({"Axis":[-1,0.25,true]})")),
         "invalid value: integer `-1`, expected usize at line 1 column 129"},
        {"flag_integer", model_with(branch_with(R"({"Axis":[1,0.25,1]})")),
         "invalid type: integer `1`, expected a boolean at line 1 column 135"},
        {"sparse_wrong_key", model_with(branch_with(R"({"SparseSetContainsAny":{"sparse_feature":0,"ids":[],"missing_goes_left":true}})")),
         "missing field `feature` at line 1 column 196"},
        {"ids_number", model_with(branch_with(R"({"SparseListContainsAny":{"sparse_feature":0,"ids":5,"missing_goes_left":true}})")),
         "invalid type: integer `5`, expected a sequence at line 1 column 170"},
        {"unknown_split", model_with(branch_with(R"({"Oblique":{}})")),
         "unknown variant `Oblique`, expected one of `Axis`, `Diagonal2D`, `Gaussian2D`, `PeriodicInterval`, "
         "`SparseSetContainsAny`, `SparseListContainsAny`, `Fuzzy` at line 1 column 128"},
        {"kernel_lower_case", model_with(branch_with(R"({"Fuzzy":{"base":{"Axis":[0,1.0,true]},"bandwidth":0.1,"kernel":"linear"}})")),
         "unknown variant `linear`, expected one of `Linear`, `triangular`, `Gaussian`, `Exponential`, `Bisquare`, "
         "`Epanechnikov`, `Tricube` at line 1 column 190"},
        {"model_short_array", R"([1,null,0.0,0.1,3])", "invalid length 10, expected struct Model with 11 elements at line 1 column 18"},
        {"model_shorter_array", R"([1,null,0.0,0.1])", "invalid length 4, expected struct Model with 11 elements at line 1 column 16"},
        {"transform_unit_value", R"({"prediction_transform":{"Expm1":0}})", "invalid type: integer `0`, expected unit at line 1 column 34"},
        {"transform_unknown", R"({"prediction_transform":"identity"})",
         "unknown variant `identity`, expected `Identity` or `Expm1` at line 1 column 34"},
        {"config_missing", model_with(leaf, R"({"n_estimators":1,"fuzzy_bandwidth":0.0})"), "missing field `learning_rate` at line 1 column 140"},
        {"config_short_array", model_with(leaf, "[null,1,0.1,3,1,0.0,[],\"Constant\",[],1.0]"),
         "invalid length 11, expected struct TrainingConfigMetadata with 19 elements at line 1 column 141"},
        {"leaf_predictor_lower_case", model_with(leaf, config_with("", R"(["Auto"])", R"("linear")")),
         "unknown variant `linear`, expected `Constant` or `Linear` at line 1 column 234"},
        {"monotonic_out_of_range", model_with(leaf, config_with(R"(,"monotonic_constraints":[128])")),
         "invalid value: integer `128`, expected i8 at line 1 column 350"},
        {"monotonic_fraction", model_with(leaf, config_with(R"(,"monotonic_constraints":[1.5])")),
         "invalid type: floating point `1.5`, expected i8 at line 1 column 350"},
        {"interaction_null", model_with(leaf, config_with(R"(,"interaction_constraints":null)")),
         "invalid type: null, expected a sequence at line 1 column 352"},
        {"loss_payload_as_string", model_with(leaf, config_with(R"(,"loss":"Huber")")),
         "invalid type: unit variant, expected newtype variant at line 1 column 337"},
        {"loss_two_keys", model_with(leaf, config_with(R"(,"loss":{"Huber":{"delta":1.0},"L2":null})")),
         "expected value at line 1 column 351"},
        {"quantile_missing_alpha", model_with(leaf, config_with(R"(,"loss":{"Quantile":{}})")),
         "missing field `alpha` at line 1 column 343"},
        {"splitter_payload_as_string", model_with(leaf, config_with("", R"(["Auto","AxisHistogram"])")),
         "invalid type: unit variant, expected struct variant at line 1 column 224"},
        {"splitter_bins_fraction", model_with(leaf, config_with("", R"([{"AxisHistogram":{"bins":512.0}}])")),
         "invalid type: floating point `512.0`, expected usize at line 1 column 231"},
        {"splitter_unknown", model_with(leaf, config_with("", R"(["axis_histogram"])")),
         "unknown variant `axis_histogram`, expected one of `Auto`, `Axis`, `AxisHistogram`, `Diagonal2D`, "
         "`Gaussian2D`, `Periodic`, `SparseSet` at line 1 column 217"},
        {"backend_missing_selected", model_with(leaf, config_with(R"(,"backend":{"requested":"auto","available":[]})")),
         "missing field `selected` at line 1 column 367"},
        {"graph_short_array",
         model_with(leaf, config_with(R"(,"graph_leaf_smoothing":{"graph":[1,[0,0],[]],"lambda":0.5,"iterations":1})")),
         "invalid length 3, expected struct CsrGraph with 4 elements at line 1 column 366"},
        {"schema_periodic_string", R"({"feature_schema":{"names":["a"],"kinds":["Periodic"]}})",
         "invalid type: unit variant, expected struct variant at line 1 column 53"},
        {"schema_period_too_large", R"({"feature_schema":{"kinds":[{"Periodic":{"period":4294967296}}]}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 60"},
        {"schema_kind_lower_case", R"({"feature_schema":{"kinds":["numeric"]}})",
         "unknown variant `numeric`, expected one of `Numeric`, `Spatial`, `Categorical`, `Ordinal`, `Periodic`, "
         "`SparseSet` at line 1 column 37"},
        {"metadata_description_number", R"({"metadata":{"library_name":"a","library_version":"b","description":5}})",
         "invalid type: integer `5`, expected a string at line 1 column 69"},
        {"metadata_short_array", R"({"metadata":["a"]})",
         "invalid length 1, expected struct ModelMetadata with 3 elements at line 1 column 17"},
        {"metric_fraction", R"({"training_history":[{"iteration":3.0,"name":"x","value":1}]})",
         "invalid type: floating point `3.0`, expected usize at line 1 column 37"},
    };
}

// Each case from model_refusals becomes its own pair of tests.
class ModelRefusal : public ::testing::TestWithParam<Refusal> {};

// Only JsonError is caught; any other exception fails the test.
TEST_P(ModelRefusal, TextReaderGivesTheMessageAndPosition) {
    const Refusal& c = GetParam();
    try {
        // The generic reader has no model checks, so each failure here is a JsonError straight
        // from parsing or typing.
        json::from_text<core::Model>(c.document);
        FAIL() << "read without error";
    } catch (const json::JsonError& error) {
        // The whole message, position included, must match.
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

TEST_P(ModelRefusal, FileReaderGivesTheSameMessageAsASerializationError) {
    const Refusal& c = GetParam();
    ScratchFolder folder;
    const auto path = folder.path("refused.json");
    // The document goes to disk exactly as listed, the empty one included.
    write_file(path, c.document);
    try {
        // The file reader must report the same failure, wrapped as a CoreError.
        read_model_file(path.string());
        FAIL() << "read without error";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::CoreError::Kind::Serialization);
        // The file form may place look-ahead errors one column further; the message and line agree.
        const std::string expected = c.message.substr(0, c.message.rfind(" column "));
        EXPECT_EQ(error.detail().substr(0, error.detail().rfind(" column ")), expected);
        // what() is the detail with "serialization error: " in front.
        EXPECT_EQ(std::string(error.what()), "serialization error: " + error.detail());
    }
}

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, ModelRefusal, ::testing::ValuesIn(model_refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrolinde::codec
