/*
 * Checks how the GraphSAGE encoder artifact is written, read, validated and saved. small_artifact
 * and kSmallText describe the same one-layer model: the first as a value, the second as the exact
 * indented text to_artifact_json must produce. Most tests compare against that text, or edit it
 * with replaced and read the result back. The tests cover round trips of hand-made, fitted,
 * unfitted and layerless encoders, the version rule that picks ReLU or linear output, and
 * non-finite values written as null. They also cover configuration defaults and array forms, a
 * table of refused edits, and file saving with an injected write failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "graphsage_test_helpers.hpp"
#include "json/json.hpp"
#include "neural/artifact/graphsage_records.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "codec/atomic_file.hpp"

namespace ferrolinde::neural {
namespace {

using testing::cpu_config;
using testing::feature_rows;
using testing::neural_error_of;
using testing::ring_edges;

// Sets requested, selected and available to exactly what kSmallText holds, so the written backend
// record does not depend on what select_backend_for_operation returns.
const accelerator::BackendSelection kCpuOnly{"cpu", "cpu", {"cpu"}};

// A one-layer encoder with hand-picked weights: input 2, output 1.
GraphSageEncoder::Artifact small_artifact() {
    // Only hidden_dims, epochs, backend and seed are set here. learning_rate, negative_samples,
    // add_self_loop and l2_regularization keep GraphSageConfig::defaults(), which is why
    // kSmallText shows 0.05, 4, true and 0.00001 for them.
    HomogeneousGraphSageEncoderArtifact model;
    model.input_dim = 2;
    model.output_dim = 1;
    model.config = cpu_config({1}, 2);
    model.config.backend = kCpuOnly;
    model.config.seed = 7;
    // One layer mapping 2 inputs to 1 output, with two self weights, two neighbour weights and one
    // bias; 1e-7 checks that a small float is written in exponent form.
    model.layers = {GraphSageLayer{2, 1, {0.5F, -0.25F}, {0.1F, 1e-7F}, {0.0F}}};
    model.loss_curve = {1.5F, 0.75F};
    // Version 1 marks a model whose last layer ends in ReLU, which
    // VersionOneModelsKeepTheirReluOutput relies on.
    return GraphSageEncoder::Artifact{"ferrolinde.neural.graphsage_encoder", 1, model};
}

// These are the exact bytes to_artifact_json must produce for small_artifact: two-space
// indentation, one array element per line, and kind as the first member of model. Tests edit this
// text by exact substring, so changing its layout also changes what those edits match.
constexpr std::string_view kSmallText = R"({
  "artifact_type": "ferrolinde.neural.graphsage_encoder",
  "artifact_version": 1,
  "model": {
    "kind": "homogeneous",
    "input_dim": 2,
    "output_dim": 1,
    "config": {
      "hidden_dims": [
        1
      ],
      "epochs": 2,
      "learning_rate": 0.05,
      "negative_samples": 4,
      "seed": 7,
      "add_self_loop": true,
      "l2_regularization": 0.00001,
      "backend": {
        "requested": "cpu",
        "selected": "cpu",
        "available": [
          "cpu"
        ]
      }
    },
    "layers": [
      {
        "in_dim": 2,
        "out_dim": 1,
        "self_weight": [
          0.5,
          -0.25
        ],
        "neigh_weight": [
          0.1,
          1e-7
        ],
        "bias": [
          0.0
        ]
      }
    ],
    "loss_curve": [
      1.5,
      0.75
    ]
  }
})";

// Only the first occurrence is replaced. A missing substring is recorded as a test failure, but
// replace with npos then throws std::out_of_range, which ends that test.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(GraphSageArtifact, IndentedTextWithTheKindFirst) {
    const auto encoder = GraphSageEncoder::from_artifact(small_artifact());
    // Writing must reproduce kSmallText byte for byte, and reading it back must give the same
    // artifact. An artifact read from text carries no training neighbours.
    EXPECT_EQ(encoder.to_artifact_json(), kSmallText);
    const auto reread = GraphSageEncoder::from_artifact_json(kSmallText);
    EXPECT_EQ(reread.to_artifact(), small_artifact());
    EXPECT_FALSE(reread.training_neighbors().has_value());

    // The kind may stand anywhere in the model object; written back it comes first.
    std::string kind_last = replaced(std::string(kSmallText), "    \"kind\": \"homogeneous\",\n", "");
    kind_last = replaced(kind_last, "      0.75\n    ]\n", "      0.75\n    ],\n    \"kind\": \"homogeneous\"\n");
    EXPECT_EQ(GraphSageEncoder::from_artifact_json(kind_last).to_artifact_json(), kSmallText);
}

TEST(GraphSageArtifact, FittedEncodersRoundTripExactly) {
    GraphSageConfig config = cpu_config({6, 3}, 5);
    auto encoder = GraphSageEncoder::create(config, 4);
    const auto graph = GraphSageGraph::create(10, ring_edges(10));
    const FloatRowList rows = feature_rows(10, 4);
    // Fitting a two-layer encoder on a 10-node ring produces trained weights and a loss curve. The
    // reload must keep the artifact, the text and the embeddings exactly equal, not merely close.
    encoder.fit(graph, rows);
    const std::string text = encoder.to_artifact_json();
    const auto loaded = GraphSageEncoder::from_artifact_json(text);
    EXPECT_EQ(loaded.to_artifact(), encoder.to_artifact());
    EXPECT_EQ(loaded.to_artifact_json(), text);
    EXPECT_EQ(loaded.encode_graph(graph, rows), encoder.encode_graph(graph, rows));

    const auto fresh = GraphSageEncoder::create(config, 4);
    // An unfitted encoder writes an empty loss curve and still reads back to the same artifact.
    EXPECT_NE(fresh.to_artifact_json().find("\"loss_curve\": []"), std::string::npos);
    EXPECT_EQ(GraphSageEncoder::from_artifact_json(fresh.to_artifact_json()).to_artifact(), fresh.to_artifact());

    // With no hidden dims there are no layers, and output_dim equals the input width, 3.
    const auto flat = GraphSageEncoder::create(cpu_config({}), 3);
    const std::string flat_text = flat.to_artifact_json();
    EXPECT_NE(flat_text.find("\"output_dim\": 3,"), std::string::npos);
    EXPECT_NE(flat_text.find("\"layers\": [],"), std::string::npos);
    EXPECT_EQ(GraphSageEncoder::from_artifact_json(flat_text).to_artifact(), flat.to_artifact());
}

TEST(GraphSageArtifact, VersionOneModelsKeepTheirReluOutput) {
    // Version 1 was written while the last layer ended in a ReLU; its weights were trained for that
    // output and must keep giving the same embeddings. Version 2 (every model written now) has a
    // linear last layer. Node 0's output is 0.5·1 − 0.25·2 + the neighbour term 0.1·mean + 1e-7·mean,
    // negative for the rows below.
    const auto graph = GraphSageGraph::create(2, {{0, 1}});
    const FloatRowList rows = {{1.0F, 3.0F}, {-2.0F, 0.5F}};
    auto old_model = GraphSageEncoder::from_artifact(small_artifact());
    // The version alone chooses the activation for the same weights: 1 gives ReLU, 2 gives linear.
    EXPECT_EQ(old_model.output_activation(), OutputActivation::Relu);
    auto linear_artifact = small_artifact();
    linear_artifact.artifact_version = 2;
    const auto linear = GraphSageEncoder::from_artifact(linear_artifact);
    EXPECT_EQ(linear.output_activation(), OutputActivation::Linear);
    const FloatRowList relu_rows = old_model.encode_graph(graph, rows);
    const FloatRowList linear_rows = linear.encode_graph(graph, rows);
    for (std::size_t node = 0; node < 2; ++node) {
        // For each node, the ReLU output equals the linear output clamped at zero, so the two
        // versions differ only where the linear value is negative.
        EXPECT_EQ(relu_rows[node][0], std::max(linear_rows[node][0], 0.0F)) << node;
    }
    // Node 0 shows the difference: its linear value is negative and its ReLU value is zero.
    EXPECT_LT(linear_rows[0][0], 0.0F);
    EXPECT_EQ(relu_rows[0][0], 0.0F);
    // Version 2 writes the same text apart from the version number.
    EXPECT_EQ(linear.to_artifact_json(), replaced(std::string(kSmallText), "\"artifact_version\": 1",
                                                  "\"artifact_version\": 2"));

    // Written back unfitted it stays version 1; once fitted its output is linear and it writes 2.
    EXPECT_EQ(old_model.to_artifact().artifact_version, 1u);
    // After fitting, the old model switches to linear output and writes version 2.
    old_model.fit(graph, rows);
    EXPECT_EQ(old_model.output_activation(), OutputActivation::Linear);
    EXPECT_EQ(old_model.to_artifact().artifact_version, 2u);
    EXPECT_EQ(GraphSageEncoder::create(cpu_config({3}), 2).to_artifact().artifact_version, 2u);
}

TEST(GraphSageArtifact, NonFiniteValuesAreWrittenAsNullAndReadBackAsNaN) {
    auto artifact = small_artifact();
    // An infinite weight and a NaN loss value are both written as null.
    artifact.model->layers[0].neigh_weight[1] = std::numeric_limits<float>::infinity();
    artifact.model->loss_curve[0] = std::numeric_limits<float>::quiet_NaN();
    const std::string text = GraphSageEncoder::from_artifact(artifact).to_artifact_json();
    // Ten spaces of indentation place this null among the layer's weight values; the next check
    // finds the other null as the first element of loss_curve.
    EXPECT_NE(text.find("          null\n"), std::string::npos);
    EXPECT_NE(text.find("    \"loss_curve\": [\n      null,"), std::string::npos);
    const auto loaded = GraphSageEncoder::from_artifact_json(text);
    // Null reads back as NaN, so the infinity does not survive the round trip. Writing the loaded
    // model still gives the same text, because NaN is written as null again.
    EXPECT_TRUE(std::isnan(loaded.layers()[0].neigh_weight[1]));
    EXPECT_TRUE(std::isnan(loaded.loss_curve()[0]));
    EXPECT_EQ(loaded.to_artifact_json(), text);
}

TEST(GraphSageArtifact, ConfigurationReadingRules) {
    const std::string text(kSmallText);
    const std::string backend_block = R"(,
      "backend": {
        "requested": "cpu",
        "selected": "cpu",
        "available": [
          "cpu"
        ]
      })";
    // The backend block is removed together with its leading comma, and the configuration then
    // reads with default_backend_selection().
    const auto defaulted = GraphSageEncoder::from_artifact_json(replaced(text, backend_block, ""));
    EXPECT_EQ(defaulted.config().backend, accelerator::default_backend_selection());

    // The largest u64 seed reads back exactly.
    const auto exact_seed =
        GraphSageEncoder::from_artifact_json(replaced(text, "\"seed\": 7", "\"seed\": 18446744073709551615"));
    EXPECT_EQ(exact_seed.config().seed, std::numeric_limits<std::uint64_t>::max());
    // An integer learning_rate reads as a float, and the reader also accepts a negative one.
    const auto integer_rate =
        GraphSageEncoder::from_artifact_json(replaced(text, "\"learning_rate\": 0.05", "\"learning_rate\": 1"));
    EXPECT_EQ(integer_rate.config().learning_rate, 1.0F);
    const auto negative_rate =
        GraphSageEncoder::from_artifact_json(replaced(text, "\"learning_rate\": 0.05", "\"learning_rate\": -0.05"));
    EXPECT_EQ(negative_rate.config().learning_rate, -0.05F);

    // "config": is 10 characters long, so the substring starts at the config object's opening
    // brace. The first "    },\n" after that closes the object, and adding 5 keeps its closing
    // brace but not the comma.
    const std::string config_object = text.substr(text.find("\"config\": {") + 10);
    const std::string array_form = replaced(
        text, config_object.substr(0, config_object.find("    },\n") + 5), "[[1], 2, 0.05, 4, 7, true, 0.00001]");
    // The configuration as a seven-element array in field order, with no backend, reads with the
    // seed kept and the backend defaulted.
    const auto from_array = GraphSageEncoder::from_artifact_json(array_form);
    EXPECT_EQ(from_array.config().seed, 7u);
    EXPECT_EQ(from_array.config().backend, accelerator::default_backend_selection());
}

struct TextRefusal {
    const char* from;
    const char* to;
    const char* message;  // the display text up to " at line", when it has a position
};

class GraphSageArtifactRefusals : public ::testing::TestWithParam<TextRefusal> {};

TEST_P(GraphSageArtifactRefusals, RefusedBeforeTheEncoderCanBeUsed) {
    const TextRefusal& refusal = GetParam();
    const std::string text = replaced(std::string(kSmallText), refusal.from, refusal.to);
    const std::string error = neural_error_of([&] { GraphSageEncoder::from_artifact_json(text); });
    // The message is cut at " at line ", so errors that carry a position are compared without it,
    // and errors without one are compared whole.
    EXPECT_EQ(error.substr(0, error.find(" at line ")), refusal.message);
}

// Parse errors start with "json error:", while values that parse but break the encoder's state
// rules start with "invalid argument". hetero is a valid variant and fails only the homogeneous
// check. A null learning_rate reads as NaN and then fails the finiteness check. 1e39 lies beyond
// float range, so that l2_regularization fails as not finite.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphSageArtifactRefusals,
    ::testing::Values(
        TextRefusal{"\"artifact_version\": 1", "\"artifact_version\": 3",
                    "invalid argument: unsupported artifact version 3"},
        TextRefusal{"\"artifact_version\": 1", "\"artifact_version\": 0",
                    "invalid argument: unsupported artifact version 0"},
        TextRefusal{"graphsage_encoder\",\n  \"artifact_version\": 1",
                    "node2vec_encoder\",\n  \"artifact_version\": 2",
                    "invalid argument: unsupported artifact type ferrolinde.neural.node2vec_encoder"},
        TextRefusal{"\"kind\": \"homogeneous\"", "\"kind\": \"hetero\"",
                    "invalid argument: artifact model kind is not homogeneous"},
        TextRefusal{"\"kind\": \"homogeneous\"", "\"kind\": \"Homogeneous\"",
                    "json error: unknown variant `Homogeneous`, expected one of `homogeneous`, `hetero`, `hin_sage`"},
        TextRefusal{"      \"add_self_loop\": true,\n", "", "json error: missing field `add_self_loop`"},
        TextRefusal{"\"input_dim\": 2", "\"input_dim\": 2.0",
                    "json error: invalid type: floating point `2.0`, expected usize"},
        TextRefusal{"\"seed\": 7", "\"seed\": -1", "json error: invalid value: integer `-1`, expected u64"},
        TextRefusal{"\"backend\": {", "\"backend\": null, \"x\": {",
                    "json error: invalid type: null, expected struct BackendSelection"},
        TextRefusal{"\"input_dim\": 2", "\"input_dim\": 0",
                    "invalid argument: invalid GraphSAGE encoder state: input_dim must be positive"},
        TextRefusal{"\"output_dim\": 1", "\"output_dim\": 2",
                    "invalid argument: invalid GraphSAGE encoder state: output_dim is 2, expected 1 from input_dim "
                    "and hidden_dims"},
        TextRefusal{"\"hidden_dims\": [\n        1\n      ]", "\"hidden_dims\": [1, 1]",
                    "invalid argument: invalid GraphSAGE encoder state: 1 layers for 2 hidden_dims"},
        TextRefusal{"\"hidden_dims\": [\n        1\n      ]", "\"hidden_dims\": [0]",
                    "invalid argument: invalid GraphSAGE encoder state: hidden_dims must contain only positive values"},
        TextRefusal{"\"in_dim\": 2", "\"in_dim\": 1",
                    "invalid argument: invalid GraphSAGE encoder state: layer 0 maps 1 to 1 values, expected 2 to 1"},
        TextRefusal{"          -0.25\n", "          -0.25,\n          3\n",
                    "invalid argument: invalid GraphSAGE encoder state: layer 0 self_weight has 3 values, expected 2"},
        TextRefusal{"          1e-7\n", "",
                    "json error: trailing comma"},
        TextRefusal{"          0.1,\n          1e-7\n", "          0.1\n",
                    "invalid argument: invalid GraphSAGE encoder state: layer 0 neigh_weight has 1 values, expected 2"},
        TextRefusal{"\"bias\": [\n          0.0\n        ]", "\"bias\": []",
                    "invalid argument: invalid GraphSAGE encoder state: layer 0 bias has 0 values, expected 1"},
        TextRefusal{"\"selected\": \"cpu\"", "\"selected\": \"vulkan\"",
                    "invalid argument: invalid GraphSAGE encoder state: backend vulkan is not a known backend"},
        TextRefusal{"\"learning_rate\": 0.05", "\"learning_rate\": null",
                    "invalid argument: invalid GraphSAGE encoder state: learning_rate must be finite"},
        // A stored negative rate is one the constructor takes: the decay after it is what fails.
        TextRefusal{"\"learning_rate\": 0.05,\n      \"negative_samples\": 4,\n      \"seed\": 7,\n      "
                    "\"add_self_loop\": true,\n      \"l2_regularization\": 0.00001",
                    "\"learning_rate\": -0.05,\n      \"negative_samples\": 4,\n      \"seed\": 7,\n      "
                    "\"add_self_loop\": true,\n      \"l2_regularization\": -1",
                    "invalid argument: invalid GraphSAGE encoder state: l2_regularization must be finite and "
                    "non-negative"},
        TextRefusal{"\"l2_regularization\": 0.00001", "\"l2_regularization\": 1e39",
                    "invalid argument: invalid GraphSAGE encoder state: l2_regularization must be finite and "
                    "non-negative"},
        TextRefusal{"\"l2_regularization\": 0.00001", "\"l2_regularization\": -0.00001",
                    "invalid argument: invalid GraphSAGE encoder state: l2_regularization must be finite and "
                    "non-negative"},
        TextRefusal{"\n}", "\n} x", "json error: trailing characters"}));

class ArtifactFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the run's random seed and the test name, so each test gets its own
        // folder, which is emptied first in case an earlier run left it behind.
        folder_ = std::filesystem::temp_directory_path() /
                  ("graphsage_artifact_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        // Resetting the injected failure here stops a test that ends early from leaving it armed
        // for later tests.
        codec::set_atomic_file_failure_after_for_testing(0);
        std::filesystem::remove_all(folder_);
    }
    std::string path(const char* name) const { return (folder_ / name).string(); }
    static std::string contents(const std::string& file) {
        std::ifstream in(file);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }
    // Counts only the folder's direct entries; the tests use it to show that a save leaves no
    // extra temporary file beside the target.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder_), {}));
    }

    std::filesystem::path folder_;
};

TEST_F(ArtifactFiles, SaveThenLoad) {
    const auto encoder = GraphSageEncoder::from_artifact(small_artifact());
    encoder.save_artifact_file(path("encoder.json"));
    // The file holds exactly the text of to_artifact_json, and the folder holds only that file.
    EXPECT_EQ(contents(path("encoder.json")), kSmallText);
    EXPECT_EQ(GraphSageEncoder::load_artifact_file(path("encoder.json")).to_artifact(), small_artifact());
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ArtifactFiles, FailuresKeepTheOldFileAndLeaveNoTemporary) {
    const auto encoder = GraphSageEncoder::from_artifact(small_artifact());
    const std::string target = path("encoder.json");
    encoder.save_artifact_file(target);
    auto other = small_artifact();
    other.model->loss_curve = {9.0F};
    // Arms the atomic file's injected failure before saving a different artifact over the existing
    // target; the save then reports a no-space error.
    codec::set_atomic_file_failure_after_for_testing(40);
    EXPECT_EQ(neural_error_of([&] { GraphSageEncoder::from_artifact(other).save_artifact_file(target); }),
              "io error: No space left on device (os error 28)");
    codec::set_atomic_file_failure_after_for_testing(0);
    // After the failure the old contents remain, and the folder still has one entry, so no
    // temporary file was left.
    EXPECT_EQ(contents(target), kSmallText);
    EXPECT_EQ(entries(), 1u);

    std::filesystem::create_directory(path("folder"));
    // Saving onto a directory, loading a missing file and saving into a missing folder each fail
    // with an io error.
    EXPECT_EQ(neural_error_of([&] { encoder.save_artifact_file(path("folder")); }),
              "io error: " + path("folder") + " is not a regular file");
    EXPECT_EQ(neural_error_of([&] { GraphSageEncoder::load_artifact_file(path("missing.json")); }),
              "io error: No such file or directory (os error 2)");
    EXPECT_EQ(neural_error_of([&] { encoder.save_artifact_file(path("absent/encoder.json")); }),
              "io error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ferrolinde::neural
