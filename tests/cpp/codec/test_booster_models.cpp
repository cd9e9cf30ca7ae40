/*
 * Round-trips generated classifier and ranker models through files, text and parsed JSON values
 * and compares the results for equality. It also checks that each model loader refuses other
 * artifact versions as InvalidInput with a prefixed message, and that malformed documents fail
 * with exact JsonError text. Both generators fill the shared settings through fill_common, so
 * classifier and ranker configurations carry the same splitters, linear leaves, fuzzy and
 * graph-smoothing fields. A final test shows that a classifier given in array form reads the same
 * as its object form.
 */
#include <functional>

#include <gtest/gtest.h>

#include "codec_fixtures.hpp"
#include "core/core_error.hpp"
#include "codec/booster_models_json.hpp"
#include "codec/model_json.hpp"

namespace ferrolinde::codec {
namespace {

using testing::random_tree;
using testing::RandomTreeOptions;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// A template so one body fills both config types, which share these field names.
template <class Config>
void fill_common(Config& config) {
    config.splitters = {core::SplitterKind::axis(), core::SplitterKind::periodic(7.5)};
    config.leaf_predictor = core::LeafPredictorKind::Linear;
    config.linear_leaf_features = {1, 2};
    config.constant_lambda_l2 = 0.5;
    config.fuzzy = true;
    config.fuzzy_bandwidth = 0.2;
    config.fuzzy_kernel = core::FuzzyKernel::Gaussian;
    config.graph_leaf_smoothing = core::GraphLeafSmoothing{core::CsrGraph{2, {0, 1, 2}, {1, 0}, {1.0, 1.0}}, 0.3, 2};
}

// Each round pushes one tree per output: 1 for binary, 3 for multiclass. Three rounds therefore
// give 3×1 or 3×3 trees. Binary models get empty class_weights, which a later test expects to be
// left out of the text.
core::ClassifierModel classifier(std::mt19937_64& rng, bool multiclass) {
    core::ClassifierModel model;
    model.metadata = core::ModelMetadata::current();
    model.objective = multiclass ? core::ClassificationObjective::MulticlassLogLoss
                                 : core::ClassificationObjective::BinaryLogLoss;
    model.class_values = multiclass ? std::vector<double>{0.0, 1.0, 2.0} : std::vector<double>{0.0, 1.0};
    const std::size_t outputs = multiclass ? 3 : 1;
    model.init_margins.assign(outputs, -0.25);
    model.learning_rate = 0.3;
    model.feature_count = 4;
    core::ClassifierConfig config;
    fill_common(config);
    config.objective = model.objective;
    config.class_count = model.class_values.size();
    config.class_weights = multiclass ? std::vector<double>{1.0, 2.0, 0.5} : std::vector<double>{};
    model.training_config = core::ClassifierTrainingConfigMetadata(
        accelerator::BackendSelection{"cpu", "cpu", {"cpu"}}, std::move(config));
    model.training_history = {core::TrainingMetric{1, "train/logloss", 0.6}};
    const RandomTreeOptions options{4, 0, 4};
    for (int round = 0; round < 3; ++round) {
        std::vector<core::Tree> trees;
        for (std::size_t output = 0; output < outputs; ++output) trees.push_back(random_tree(rng, options));
        model.trees.push_back(std::move(trees));
    }
    return model;
}

core::RankerModel ranker(std::mt19937_64& rng) {
    core::RankerModel model;
    model.objective = core::RankingObjective::LambdaRank;
    model.init_score = 0.125;
    model.learning_rate = 0.1;
    model.feature_count = 4;
    core::RankerConfig config;
    fill_common(config);
    config.objective = model.objective;
    // No backend selection is given, so the written ranker file is expected to have no "backend"
    // key.
    model.training_config = core::RankerTrainingConfigMetadata(std::nullopt, std::move(config));
    for (int round = 0; round < 3; ++round) model.trees.push_back(random_tree(rng, RandomTreeOptions{4, 0, 4}));
    return model;
}

// Three paths must all give back the same model: the file writer and loader, to_text with
// from_text, and parse with from_value. Binary and multiclass use different seeds.
TEST(ClassifierModelFile, BinaryAndMulticlassRoundTrip) {
    ScratchFolder folder;
    for (const bool multiclass : {false, true}) {
        std::mt19937_64 rng(multiclass ? 11 : 12);
        const core::ClassifierModel model = classifier(rng, multiclass);
        const auto path = folder.path("classifier.json");
        write_classifier_model_file(model, path.string());
        EXPECT_EQ(load_classifier_model_file(path.string()), model);
        EXPECT_EQ(json::from_text<core::ClassifierModel>(json::to_text(model)), model);
        EXPECT_EQ(json::from_value<core::ClassifierModel>(json::parse(read_file(path))), model);
    }
}

// The key fragment checks order as well as content: with class_weights empty, class_count follows
// objective and graph_leaf_smoothing follows directly.
TEST(ClassifierModelFile, ConfigurationLeavesOutEmptyClassWeightsAndReadsThemBackEmpty) {
    std::mt19937_64 rng(3);
    const core::ClassifierModel model = classifier(rng, false);
    const std::string text = training_config_to_json_string(*model.training_config);
    EXPECT_EQ(text.find("class_weights"), std::string::npos);
    EXPECT_NE(text.find(R"("fuzzy_kernel":"Gaussian","objective":"BinaryLogLoss","class_count":2,"graph_leaf_smoothing":)"),
              std::string::npos)
        << text;
}

TEST(RankerModelFile, RoundTrip) {
    ScratchFolder folder;
    std::mt19937_64 rng(5);
    const core::RankerModel model = ranker(rng);
    const auto path = folder.path("ranker.json");
    write_ranker_model_file(model, path.string());
    EXPECT_EQ(load_ranker_model_file(path.string()), model);
    EXPECT_EQ(read_file(path).find("\"backend\""), std::string::npos);
}

// load wraps each loader in a std::function, so one parameterised test covers all three loaders.
struct VersionGate {
    const char* name;
    std::function<void(const std::string&)> load;
    std::string document;
    std::string message;
};

class VersionGates : public ::testing::TestWithParam<VersionGate> {};

TEST_P(VersionGates, RefuseOtherVersionsAsInvalidInput) {
    const VersionGate& c = GetParam();
    ScratchFolder folder;
    const auto path = folder.path("model.json");
    write_file(path, c.document);
    try {
        c.load(path.string());
        FAIL() << "loaded";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::CoreError::Kind::InvalidInput);
        // what() is expected to be "invalid input: " followed by the detail.
        EXPECT_EQ(std::string(error.what()), "invalid input: " + c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionGates,
    ::testing::Values(
        VersionGate{"regressor", [](const std::string& p) { load_model_file(p); },
                    R"({"artifact_version":2,"init_prediction":0.0,"learning_rate":0.1,"feature_count":1,"trees":[]})",
                    "unsupported model artifact version 2"},
        VersionGate{"classifier", [](const std::string& p) { load_classifier_model_file(p); },
                    R"({"artifact_version":2,"objective":"BinaryLogLoss","init_margins":[0.0],"learning_rate":0.1,)"
                    R"("feature_count":1,"class_values":[0.0,1.0],"trees":[]})",
                    "unsupported classifier model artifact version 2"},
        VersionGate{"ranker", [](const std::string& p) { load_ranker_model_file(p); },
                    R"({"artifact_version":7,"objective":"PairwiseLogit","init_score":0.0,"learning_rate":0.1,)"
                    R"("feature_count":1,"trees":[]})",
                    "unsupported ranker model artifact version 7"}),
    [](const auto& info) { return std::string(info.param.name); });

// An array form must have 11 elements. A missing field is reported at the closing brace, column 40
// in the third document. A null linear_leaf_features is refused, and objective names are
// case-sensitive. The ranker refuses a classifier objective.
TEST(BoosterModelReaders, ClassifierRefusals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1]", "invalid length 2, expected struct ClassifierModel with 11 elements at line 1 column 3"},
        {R"([1,null,"BinaryLogLoss"])", "invalid length 3, expected struct ClassifierModel with 11 elements at line 1 column 24"},
        {R"({"trees":[],"objective":"BinaryLogLoss"})", "missing field `artifact_version` at line 1 column 40"},
        {R"({"training_config":{"linear_leaf_features":null}})",
         "invalid type: null, expected a sequence at line 1 column 47"},
        {R"({"objective":"binary_logloss"})",
         "unknown variant `binary_logloss`, expected `BinaryLogLoss` or `MulticlassLogLoss` at line 1 column 29"},
    };
    for (const auto& [document, message] : cases) {
        try {
            json::from_text<core::ClassifierModel>(document);
            ADD_FAILURE() << document;
        } catch (const json::JsonError& error) {
            EXPECT_EQ(std::string(error.what()), message) << document;
        }
    }
    try {
        json::from_text<core::RankerModel>(R"({"training_config":{"objective":"BinaryLogLoss"}})");
        ADD_FAILURE();
    } catch (const json::JsonError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "unknown variant `BinaryLogLoss`, expected `PairwiseLogit` or `LambdaRank` at line 1 column 47");
    }
}

// The array leaves optional positions null, while the object omits them and gives loss "L2"
// explicitly. The two must compare equal.
TEST(BoosterModelReaders, ClassifierArrayFormWithNullConfigurationReadsLikeTheObjectForm) {
    const auto from_array = json::from_text<core::ClassifierModel>(
        R"([1,null,"BinaryLogLoss",[0.5],0.1,2,null,[0.0,1.0],null,[],[]])");
    const auto from_object = json::from_text<core::ClassifierModel>(
        R"({"artifact_version":1,"objective":"BinaryLogLoss","init_margins":[0.5],"learning_rate":0.1,)"
        R"("feature_count":2,"class_values":[0.0,1.0],"trees":[],"loss":"L2"})");
    EXPECT_EQ(from_array, from_object);
}

}  // namespace
}  // namespace ferrolinde::codec
