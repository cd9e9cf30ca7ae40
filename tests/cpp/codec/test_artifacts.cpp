/*
 * Checks the readers and writers for weights envelopes, quantile sets and categorical encoders.
 * Generated models are round-tripped through files or text and compared for equality, and
 * hand-built documents must each be refused with an exact error kind and detail. The weights tests
 * pin down several points: the envelope's key order and indentation around the nested model, that
 * load_weights_file also accepts a bare model file, and the order of its checks, where the first
 * failing field decides the message. The quantile-set and encoder tests cover compact output,
 * omitted empty fields, repeated keys and strict type and variant checks.
 */
#include <gtest/gtest.h>

#include "codec_fixtures.hpp"
#include "core/core_error.hpp"
#include "codec/categorical_encoder_json.hpp"
#include "codec/quantile_set_json.hpp"
#include "codec/weights_artifact.hpp"

namespace ferrolinde::codec {
namespace {

using testing::full_model;
using testing::minimal_model;
using testing::RandomTreeOptions;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// A bare model with no trees. It is nested inside envelopes and also written on its own. It is 93
// characters long, which fixes the columns expected below: appending " ]" puts the stray bracket
// at column 95, and cutting at 40 characters ends just after the colon following init_prediction,
// so parsing runs out at column 40.
const std::string plain_model =
    R"({"artifact_version":1,"init_prediction":0.5,"learning_rate":0.1,"feature_count":2,"trees":[]})";

// The fixed seed makes the generated model reproducible. The expected prefix fixes the envelope's
// key order, its two-space indentation, and that the nested model starts right after the backend
// field.
TEST(WeightsArtifact, RoundTripsAndNamesTheFitBackend) {
    ScratchFolder folder;
    std::mt19937_64 rng(21);
    const core::Model model = full_model(rng, RandomTreeOptions{}, 4);
    const auto path = folder.path("weights.json");
    write_weights_file(model, path.string());
    const std::string text = read_file(path);
    // rfind with start position 0 can only match at index 0, so a result of 0 means the text
    // begins with the prefix and npos means it does not. The first 300 characters are printed on
    // failure.
    EXPECT_EQ(text.rfind("{\n  \"artifact_type\": \"ferrolinde.weights\",\n  \"weights_artifact_version\": 1,\n"
                         "  \"model_artifact_version\": 1,\n  \"backend\": \"cpu\",\n  \"model\": {\n    \"artifact_version\": 1,",
                         0),
              0u)
        << text.substr(0, 300);
    EXPECT_EQ(load_weights_file(path.string()), model);
}

// For minimal_model the writer is expected to fill the backend field with "core" rather than leave
// the key out.
TEST(WeightsArtifact, ModelWithoutBackendGetsThePlaceholder) {
    ScratchFolder folder;
    const auto path = folder.path("weights.json");
    write_weights_file(minimal_model(), path.string());
    EXPECT_NE(read_file(path).find("\"backend\": \"core\""), std::string::npos);
}

// A 200-level tree stresses deep nesting in both the writer and the reader. The same loader must
// read the bare model file and the envelope back to equal models.
TEST(WeightsArtifact, ReadsAPlainModelFileAndDeepTrees) {
    ScratchFolder folder;
    core::Model model = minimal_model();
    model.trees = {testing::deep_axis_tree(200)};
    const auto plain = folder.path("plain.json");
    write_model_file(model, plain.string());
    EXPECT_EQ(load_weights_file(plain.string()), model);
    const auto weights = folder.path("weights.json");
    write_weights_file(model, weights.string());
    EXPECT_EQ(load_weights_file(weights.string()), model);
}

// One refusal case. The name becomes the test suffix, the document is written to disk verbatim,
// and kind and detail are the exact values the thrown CoreError must carry.
struct WeightsCase {
    const char* name;
    std::string document;
    core::CoreError::Kind kind;
    std::string detail;
};

// Type and version are spliced in raw, so callers pass the type with its quotes and may pass
// non-integer version text. rest must begin with a comma. For example, type "\"x\"", version "1"
// and rest ",\"a\":1" give {"artifact_type":"x","weights_artifact_version":1,"a":1}.
std::string envelope(const std::string& type, const std::string& version, const std::string& rest) {
    return R"({"artifact_type":)" + type + R"(,"weights_artifact_version":)" + version + rest + "}";
}

class WeightsRefusal : public ::testing::TestWithParam<WeightsCase> {};

// Any CoreError is checked against the case. A successful load reaches FAIL, and an exception of
// another type escapes and fails the test.
TEST_P(WeightsRefusal, ChecksInOrder) {
    const WeightsCase& c = GetParam();
    ScratchFolder folder;
    const auto path = folder.path("weights.json");
    write_file(path, c.document);
    try {
        load_weights_file(path.string());
        FAIL() << "loaded";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.detail(), c.detail);
    }
}

// The valid remainder of an envelope, so each case can alter only the type or the version.
const std::string good_rest = R"(,"model_artifact_version":1,"backend":"cpu","model":)" + plain_model;

// The cases trace the checks in order. A non-object, or an object without artifact_type, reports a
// missing type. The type match is case-sensitive. A version of 1.0 or -1 counts as missing, while
// 2 counts as unsupported. A missing backend is a Serialization error. With both backend 3 and
// model 4 wrong, the earlier key is reported. Any backend string passes, but the nested model's
// own version is still checked. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightsRefusal,
    ::testing::Values(
        WeightsCase{"not_object", "[1,2]", core::CoreError::Kind::InvalidInput, "missing weights artifact type"},
        WeightsCase{"version_without_trees", R"({"artifact_version":1})", core::CoreError::Kind::InvalidInput,
                    "missing weights artifact type"},
        WeightsCase{"type_case", envelope(R"("Ferrolinde.Weights")", "1", good_rest),
                    core::CoreError::Kind::InvalidInput, "unsupported weights artifact type Ferrolinde.Weights"},
        WeightsCase{"version_float", envelope(R"("ferrolinde.weights")", "1.0", good_rest),
                    core::CoreError::Kind::InvalidInput, "missing weights artifact version"},
        WeightsCase{"version_negative", envelope(R"("ferrolinde.weights")", "-1", good_rest),
                    core::CoreError::Kind::InvalidInput, "missing weights artifact version"},
        WeightsCase{"version_two", envelope(R"("ferrolinde.weights")", "2", good_rest),
                    core::CoreError::Kind::InvalidInput, "unsupported weights artifact version 2"},
        WeightsCase{"backend_missing", envelope(R"("ferrolinde.weights")", "1", R"(,"model_artifact_version":1,"model":)" + plain_model),
                    core::CoreError::Kind::Serialization, "missing field `backend`"},
        WeightsCase{"backend_first_in_key_order",
                    envelope(R"("ferrolinde.weights")", "1", R"(,"model_artifact_version":1,"backend":3,"model":4)"),
                    core::CoreError::Kind::Serialization, "invalid type: integer `3`, expected a string"},
        WeightsCase{"model_version", envelope(R"("ferrolinde.weights")", "1",
                                              R"(,"model_artifact_version":1,"backend":"x","model":{"artifact_version":2,"init_prediction":0.0,"learning_rate":0.1,"feature_count":1,"trees":[]})"),
                    core::CoreError::Kind::InvalidInput, "unsupported model artifact version 2"},
        WeightsCase{"trailing", plain_model + " ]", core::CoreError::Kind::Serialization,
                    "trailing characters at line 1 column 95"},
        WeightsCase{"truncated", plain_model.substr(0, 40), core::CoreError::Kind::Serialization,
                    "EOF while parsing a value at line 1 column 40"}),
    [](const auto& info) { return std::string(info.param.name); });

// The repeated key is refused even though its second value is valid, so model_artifact_version 7
// is never examined. The second "artifact_type" ends at character 40, which puts the reported
// position at column 41.
TEST(WeightsArtifact, RepeatedKeysAreRefusedAsByTheModelFileReader) {
    ScratchFolder folder;
    const auto path = folder.path("weights.json");
    write_file(path, R"({"artifact_type":"other","artifact_type":"ferrolinde.weights","weights_artifact_version":1,)"
                     R"("model_artifact_version":7,"backend":"anything","model":)" + plain_model + "}");
    try {
        load_weights_file(path.string());
        FAIL() << "a repeated key was read";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::CoreError::Kind::Serialization);
        EXPECT_EQ(error.detail(), "duplicate field `artifact_type` at line 1 column 41");
    }
}

// load_model_file does not unwrap an envelope. It reads the envelope as a bare model and fails on
// the absent artifact_version. Only the prefix of the message is checked, because the position
// depends on the written layout.
TEST(WeightsArtifact, ModelFileLoaderRefusesAnEnvelope) {
    ScratchFolder folder;
    const auto path = folder.path("weights.json");
    write_weights_file(minimal_model(), path.string());
    try {
        load_model_file(path.string());
        FAIL();
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::CoreError::Kind::Serialization);
        EXPECT_EQ(error.detail().rfind("missing field `artifact_version` at line", 0), 0u) << error.detail();
    }
}

// Three members of a generated quantile set. The text must be a single line and must end with the
// models array when no backend is set.
TEST(QuantileSet, CompactTextRoundTrips) {
    std::mt19937_64 rng(9);
    QuantileRegressorSetRecord set;
    set.quantiles = {0.1, 0.5, 0.9};
    for (int member = 0; member < 3; ++member) set.models.push_back(full_model(rng, RandomTreeOptions{}, 2));
    const std::string text = quantile_set_to_json_text(set);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "]}") << "a set without a backend has no backend key";
    EXPECT_EQ(read_quantile_set_text(text), set);
    // Adding a backend selection must still read back equal.
    set.backend = accelerator::BackendSelection{"auto", "cpu", {"cpu"}};
    EXPECT_EQ(read_quantile_set_text(quantile_set_to_json_text(set)), set);
}

// Two quantiles with one model are refused as a CoreError, while a structural gap is a JsonError.
// The missing models field is reported at column 19, the closing brace of the 19-character
// document.
TEST(QuantileSet, RefusesMismatchedListsAndBadModels) {
    EXPECT_THROW(read_quantile_set_text(R"({"quantiles":[0.5,0.9],"models":[)" + plain_model + "]}"), core::CoreError);
    try {
        read_quantile_set_text(R"({"quantiles":[0.5]})");
        FAIL();
    } catch (const json::JsonError& error) {
        EXPECT_EQ(std::string(error.what()), "missing field `models` at line 1 column 19");
    }
}

// The column object is reused for the second column. Its categories and unknown_value carry over,
// while mapping is cleared and smoothing reset, so the second column has partitions and a periodic
// kind but no smoothing.
core::CategoricalEncoder sample_encoder() {
    core::CategoricalEncoder encoder;
    encoder.original_feature_count = 2;
    encoder.encoded_feature_names = {"city=a", "city=b", "size"};
    core::CategoricalColumnEncoder column;
    column.index = 0;
    column.name = "city";
    column.strategy = core::CategoricalStrategy::TargetMean;
    column.categories = {"a", "b"};
    column.mapping = {{"a", 1.5}, {"b", -2.0}};
    column.unknown_value = 0.25;
    column.smoothing = 10.0;
    encoder.columns.push_back(column);
    column.index = 1;
    column.name = "size";
    column.kind = core::FeatureKind::periodic(12);
    column.strategy = core::CategoricalStrategy::Partition;
    column.partitions = {{"s", "m"}, {"l"}};
    column.mapping.clear();
    // An empty smoothing here lets the round-trip test check that the key is left out rather than
    // written as null.
    column.smoothing.reset();
    encoder.columns.push_back(column);
    return encoder;
}

TEST(CategoricalEncoder, RoundTripsAndLeavesOutEmptyParts) {
    const core::CategoricalEncoder encoder = sample_encoder();
    const std::string text = categorical_encoder_to_json_string(encoder);
    EXPECT_EQ(read_categorical_encoder_text(text), encoder);
    // Equality alone would not reveal whether an empty smoothing was written as null, so the text
    // is searched directly.
    EXPECT_EQ(text.find("\"smoothing\":null"), std::string::npos);
}

// Inside a mapping a repeated key is accepted and the later value wins: b ends up as 3. Entries
// compare in byte order, so a comes first. This differs from the repeated top-level key refused
// above.
TEST(CategoricalEncoder, MappingKeepsTheLaterKeyInByteOrder) {
    const auto encoder = read_categorical_encoder_text(
        R"({"artifact_type":"ferrolinde.categorical_encoder","artifact_version":1,"original_feature_count":1,)"
        R"("encoded_feature_names":["x"],"columns":[{"index":0,"name":"x","kind":"Categorical","strategy":"Ordinal",)"
        R"("categories":[],"mapping":{"b":1,"a":2,"b":3},"unknown_value":0,"smoothing":null}]})");
    const std::map<std::string, double> expected{{"a", 2.0}, {"b", 3.0}};
    EXPECT_EQ(encoder.columns[0].mapping, expected);
    EXPECT_FALSE(encoder.columns[0].smoothing.has_value());
}

// The writer emits whatever type and version the struct holds, so these tests reach the reader's
// checks. Each message names the expected value.
TEST(CategoricalEncoder, RefusesOtherArtifactKindsAndVersions) {
    core::CategoricalEncoder encoder = sample_encoder();
    encoder.artifact_type = "ferrolinde.weights";
    try {
        read_categorical_encoder_text(categorical_encoder_to_json_string(encoder));
        FAIL();
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.detail(), "unsupported categorical encoder artifact type ferrolinde.weights; expected ferrolinde.categorical_encoder");
    }
    encoder = sample_encoder();
    encoder.artifact_version = 2;
    try {
        read_categorical_encoder_text(categorical_encoder_to_json_string(encoder));
        FAIL();
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.detail(), "unsupported categorical encoder artifact version 2; expected 1");
    }
}

// Each document must throw JsonError with this exact text. An empty object reports artifact_type
// first, at its closing brace in column 2. A column may be written as an array, but only with nine
// elements. A null mapping or partitions list is refused rather than read as empty, and strategy
// names are case-sensitive.
TEST(CategoricalEncoder, ReaderRefusals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "missing field `artifact_type` at line 1 column 2"},
        {R"({"columns":[[0,"x","Categorical","OneHot",[]]]})",
         "invalid length 7, expected struct CategoricalColumnEncoder with 9 elements at line 1 column 45"},
        {R"({"columns":[{"mapping":null}]})", "invalid type: null, expected a map at line 1 column 27"},
        {R"({"columns":[{"partitions":null}]})", "invalid type: null, expected a sequence at line 1 column 30"},
        {R"({"columns":[{"strategy":"onehot"}]})",
         "unknown variant `onehot`, expected one of `OneHot`, `Partition`, `Ordinal`, `TargetMean` at line 1 column 32"},
    };
    for (const auto& [document, message] : cases) {
        try {
            read_categorical_encoder_text(document);
            ADD_FAILURE() << document;
        } catch (const json::JsonError& error) {
            EXPECT_EQ(std::string(error.what()), message) << document;
        }
    }
}

}  // namespace
}  // namespace ferrolinde::codec
