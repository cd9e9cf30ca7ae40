/*
 * Tests the JSON artifacts of the HinSAGE and heterogeneous GraphSAGE encoders. small_hinsage
 * builds a hand-made model and small_hinsage_text its expected indented text, whose config blocks
 * config_text assembles from kConfig. The tests cover writing and reading that text, the reader's
 * tolerated variations and error messages, array-form models, null for non-finite values, kind and
 * version checks across encoder families, state checks on read models, and a file round trip.
 * read_error and hetero_read_error strip the position from reader messages so tests can compare
 * the bare text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "graphsage_test_helpers.hpp"
#include "hetero_test_helpers.hpp"
#include "json/json.hpp"
#include "neural/artifact/artifact_file.hpp"
#include "neural/artifact/hetero_graphsage_records.hpp"
#include "neural/graphsage/graphsage_encoder.hpp"
#include "neural/graphsage/hetero_graphsage_encoder.hpp"
#include "neural/graphsage/hinsage_encoder.hpp"

namespace ferrolinde::neural {
namespace {

using testing::feature_rows;
using testing::hetero_cpu_config;
using testing::hinsage_cpu_config;
using testing::neural_error_of;
using testing::typed_ring_edges;

// A fixed CPU-only selection, so the backend block written into the artifact does not depend on
// the machine.
const accelerator::BackendSelection kCpuOnly{"cpu", "cpu", {"cpu"}};

// A HinSAGE encoder with one layer of hand-picked weights: input 1, output 1, two relations.
HinSageEncoder::Artifact small_hinsage() {
    HinSageConfig config = hinsage_cpu_config({1}, 2);
    config.backend = kCpuOnly;
    config.seed = 5;
    // One sample count per relation. The outer model must repeat the config's list, as a refusal
    // case below checks.
    config.neighbor_samples = {0, 3};
    HinSageEncoderArtifact model;
    model.input_dim = 1;
    model.output_dim = 1;
    model.node_type_count = 2;
    model.relation_count = 2;
    model.edge_type_triples = {{0, 0, 1}, {1, 1, 0}};
    model.neighbor_samples = config.neighbor_samples;
    model.config = config;
    model.inner.input_dim = 1;
    model.inner.output_dim = 1;
    model.inner.relation_count = 2;
    // The inner config is derived from the outer one; a read model whose inner config differs is
    // refused.
    model.inner.config = config.to_hetero_config();
    // One layer mapping 1 to 1, with self weight 0.5, relation weights -0.25 and 1e-7 for the two
    // relations, and bias 0.
    model.inner.layers = {HeteroGraphSageLayer{1, 1, {0.5F}, {{-0.25F}, {1e-7F}}, {0.0F}}};
    model.inner.loss_curve = {1.5F};
    return HinSageEncoder::Artifact{"ferrolinde.neural.graphsage_encoder", 1, model};
}

// The config block as the writer prints it at the top level, with two spaces per level.
// config_text re-indents it for nested positions.
constexpr std::string_view kConfig = R"({
  "hidden_dims": [
    1
  ],
  "epochs": 2,
  "learning_rate": 0.05,
  "negative_samples": 4,
  "seed": 5,
  "l2_regularization": 0.00001,
  "backend": {
    "requested": "cpu",
    "selected": "cpu",
    "available": [
      "cpu"
    ]
  }
})";

// kConfig indented by `levels` more levels, with `extra` before "backend".
std::string config_text(int levels, std::string_view extra = "") {
    std::string out;
    // Every line but the first gets the extra indent. The first line follows its key on the same
    // output line.
    const std::string pad(2 * levels, ' ');
    std::string text(kConfig);
    // A replace of length 0 is an insertion, so extra lands just before the backend entry. For
    // example, neighbor_samples goes in at the same two-space level.
    if (!extra.empty()) text.replace(text.find("  \"backend\""), 0, std::string(extra));
    std::size_t start = 0;
    // Splits on newlines. The closing brace has no newline after it, so find returns npos there
    // and the loop breaks after appending it.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out += (start == 0 ? "" : pad) + line;
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// The config appears twice: at depth 2 with neighbor_samples for the outer model, and at depth 3
// without them for the inner one.
std::string small_hinsage_text() {
    return R"({
  "artifact_type": "ferrolinde.neural.graphsage_encoder",
  "artifact_version": 1,
  "model": {
    "kind": "hin_sage",
    "input_dim": 1,
    "output_dim": 1,
    "node_type_count": 2,
    "relation_count": 2,
    "edge_type_triples": [
      [
        0,
        0,
        1
      ],
      [
        1,
        1,
        0
      ]
    ],
    "neighbor_samples": [
      0,
      3
    ],
    "config": )" +
           config_text(2, "  \"neighbor_samples\": [\n    0,\n    3\n  ],\n") + R"(,
    "inner": {
      "input_dim": 1,
      "output_dim": 1,
      "relation_count": 2,
      "config": )" +
           config_text(3) + R"(,
      "layers": [
        {
          "in_dim": 1,
          "out_dim": 1,
          "self_weight": [
            0.5
          ],
          "relation_weights": [
            [
              -0.25
            ],
            [
              1e-7
            ]
          ],
          "bias": [
            0.0
          ]
        }
      ],
      "loss_curve": [
        1.5
      ]
    }
  }
})";
}

// Checks the written text, the artifact read back from the encoder, and a parse of the expected
// text, all against the same model.
TEST(HinSageArtifact, WritesTheIndentedDocument) {
    const HinSageEncoder encoder = HinSageEncoder::from_artifact(small_hinsage());
    EXPECT_EQ(encoder.to_artifact_json(), small_hinsage_text());
    EXPECT_EQ(encoder.to_artifact(), small_hinsage());
    EXPECT_EQ(HinSageEncoder::from_artifact_json(small_hinsage_text()).to_artifact(), small_hinsage());
}

// The JSON reader's message without its position.
std::string read_error(std::string_view text) {
    try {
        json::from_text<HinSageEncoder::Artifact>(text);
    } catch (const json::JsonError& error) {
        const std::string message = error.what();
        // Keeps only the text before " at line " so messages compare without positions.
        return message.substr(0, message.find(" at line "));
    }
    return "no error";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // Replaces only the first match. A missing pattern fails the test through EXPECT_NE.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(HinSageArtifact, ReaderEdgeCases) {
    const std::string text = small_hinsage_text();
    // The kind may come last; written back it comes first.
    const std::string kind_last =
        replaced(replaced(text, "\"kind\": \"hin_sage\",\n", ""), "\"model\": {\n", "\"model\": {\n\"version\": 2,\n");
    const std::string moved = replaced(kind_last, "\n  }\n}", ",\n\"kind\": \"hin_sage\"\n  }\n}");
    EXPECT_EQ(json::from_text<HinSageEncoder::Artifact>(moved), small_hinsage());
    // A kind inside "inner" is a key like any other and is skipped.
    EXPECT_EQ(json::from_text<HinSageEncoder::Artifact>(replaced(text, "\"inner\": {\n", "\"inner\": {\"kind\": 7,\n")),
              small_hinsage());

    const auto with_triple = [&](std::string_view triple) {
        // Targets the second edge type triple, [1, 1, 0].
        return replaced(text, "[\n        1,\n        1,\n        0\n      ]", triple);
    };
    // Too many elements and too few elements give different messages, and a map where a tuple is
    // expected is a type error.
    EXPECT_EQ(read_error(with_triple("[0, 0, 1, 2]")), "invalid length 4, expected 3 elements in sequence");
    EXPECT_EQ(read_error(with_triple("[0, 0]")), "invalid length 2, expected a tuple of size 3");
    EXPECT_EQ(read_error(with_triple("{}")), "invalid type: map, expected a tuple of size 3");
    EXPECT_EQ(read_error(with_triple("[0, -1, 0]")), "invalid value: integer `-1`, expected usize");
    // Variant names are matched exactly, with case and underscore.
    EXPECT_EQ(read_error(replaced(text, "\"hin_sage\"", "\"hinsage\"")),
              "unknown variant `hinsage`, expected one of `homogeneous`, `hetero`, `hin_sage`");
    EXPECT_EQ(read_error(replaced(text, "\"hin_sage\"", "\"Homogeneous\"")),
              "unknown variant `Homogeneous`, expected one of `homogeneous`, `hetero`, `hin_sage`");
    EXPECT_EQ(read_error(replaced(text, "\"hin_sage\"", "1")),
              "invalid type: integer `1`, expected variant identifier");
    // inner becomes an integer, followed by an unknown key "x" that keeps the old object so the
    // text still parses.
    EXPECT_EQ(read_error(replaced(text, "\"inner\": {", "\"inner\": 3, \"x\": {")),
              "invalid type: integer `3`, expected struct HeteroGraphSageEncoderArtifact");
    EXPECT_EQ(read_error(replaced(text, "\"input_dim\": 1", "\"input_dim\": 1.0")),
              "invalid type: floating point `1.0`, expected usize");
    EXPECT_EQ(read_error(replaced(text, "\"relation_weights\": [", "\"relation_weights\": 4, \"x\": [")),
              "invalid type: integer `4`, expected a sequence");
}

std::string envelope(std::string_view model) {
    // A compact envelope, version 1, around the given model text.
    return R"({"artifact_type":"ferrolinde.neural.graphsage_encoder","artifact_version":1,"model":)" +
           std::string(model) + "}";
}

std::string hetero_read_error(std::string_view text) {
    try {
        json::from_text<HeteroGraphSageEncoder::Artifact>(text);
    } catch (const json::JsonError& error) {
        const std::string message = error.what();
        return message.substr(0, message.find(" at line "));
    }
    return "no error";
}

TEST(HeteroArtifact, ArrayFormsOfTheModel) {
    // Six positional config entries with no backend. hidden_dims comes first, and the missing
    // backend reads as the default selection.
    const std::string config = R"([[4],20,0.05,4,7,0.00001])";
    const auto artifact =
        json::from_text<HeteroGraphSageEncoder::Artifact>(envelope(R"(["hetero",4,8,2,)" + config + ",[],[]]"));
    ASSERT_TRUE(artifact.model.has_value());
    EXPECT_EQ(artifact.model->input_dim, 4u);
    EXPECT_EQ(artifact.model->output_dim, 8u);
    EXPECT_EQ(artifact.model->relation_count, 2u);
    EXPECT_EQ(artifact.model->config.hidden_dims, std::vector<std::uint64_t>{4});
    EXPECT_EQ(artifact.model->config.backend, accelerator::default_backend_selection());
    EXPECT_TRUE(artifact.model->layers.empty() && artifact.model->loss_curve.empty());
    // The envelope in array form too, and the homogeneous reader passes over another family's body.
    EXPECT_TRUE(json::from_text<HeteroGraphSageEncoder::Artifact>(
                    R"(["t",1,["hetero",4,8,2,)" + config + ",[],[]]]")
                    .model.has_value());
    // The homogeneous reader passes over a hetero body and yields no model instead of an error.
    EXPECT_FALSE(json::from_text<GraphSageEncoder::Artifact>(envelope(R"(["hetero",4,8,2,)" + config + ",[],[]]"))
                     .model.has_value());

    // The count after the kind is 0, against the 6 fields of the struct.
    EXPECT_EQ(hetero_read_error(envelope(R"(["hetero"])")),
              "invalid length 0, expected struct HeteroGraphSageEncoderArtifact with 6 elements");
    // Seven fields after the kind is one too many.
    EXPECT_EQ(hetero_read_error(envelope(R"(["hetero",4,8,2,)" + config + ",[],[],9]")),
              "invalid length 7, expected 6 elements in sequence");
    EXPECT_EQ(hetero_read_error(envelope("[]")), "missing field `kind`");
    EXPECT_EQ(hetero_read_error(envelope("[1]")), "invalid type: integer `1`, expected variant identifier");
    EXPECT_EQ(hetero_read_error(envelope("null")),
              "invalid type: null, expected internally tagged enum GraphSageModelArtifact");
    // A hetero body holding a homogeneous record: the first missing hetero field in table order.
    const std::string homogeneous_config = R"({"hidden_dims":[],"epochs":1,"learning_rate":0.5,"negative_samples":1,)"
                                           R"("seed":3,"add_self_loop":true,"l2_regularization":0})";
    // A hetero body given a homogeneous config: relation_count is the first hetero field found
    // missing.
    EXPECT_EQ(hetero_read_error(envelope(R"({"kind":"hetero","input_dim":2,"output_dim":2,"config":)" +
                                         homogeneous_config + R"(,"layers":[],"loss_curve":[]})")),
              "missing field `relation_count`");
}

// Infinity is written as null and read back as NaN. NaN is written as null again, so re-writing
// reproduces the text.
TEST(HeteroArtifact, NonFiniteValuesReadBackAsNaN) {
    auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({2}, 1), 2, 1);
    HeteroGraphSageEncoder::Artifact artifact = encoder.to_artifact();
    artifact.model->loss_curve = {std::numeric_limits<float>::infinity(), 1.0F};
    const std::string text = artifact_to_text(artifact);
    EXPECT_NE(text.find("\"loss_curve\": [\n      null,\n      1.0\n    ]"), std::string::npos) << text;
    const HeteroGraphSageEncoder loaded = HeteroGraphSageEncoder::from_artifact_json(text);
    ASSERT_EQ(loaded.loss_curve().size(), 2u);
    EXPECT_TRUE(std::isnan(loaded.loss_curve()[0]));
    EXPECT_EQ(loaded.to_artifact_json(), text);
}

// The fitted model is written, read and written again to the same text, and it encodes
// identically. Training neighbours are not restored by reading.
TEST(HeteroArtifact, RoundTripsAndKinds) {
    const auto graph = HeteroGraphSageGraph::create(8, 2, typed_ring_edges(8));
    const FloatRowList rows = feature_rows(8, 3);
    auto encoder = HeteroGraphSageEncoder::create(hetero_cpu_config({5, 2}, 3), 3, 2);
    encoder.fit(graph, rows);
    const HeteroGraphSageEncoder loaded = HeteroGraphSageEncoder::from_artifact_json(encoder.to_artifact_json());
    EXPECT_EQ(loaded.to_artifact_json(), encoder.to_artifact_json());
    EXPECT_EQ(loaded.encode_graph(graph, rows), encoder.encode_graph(graph, rows));
    EXPECT_FALSE(loaded.training_neighbors().has_value());

    const std::string hetero_text = encoder.to_artifact_json();
    const std::string hinsage_text = small_hinsage_text();
    const std::string homogeneous_text =
        GraphSageEncoder::create(testing::cpu_config({2}, 1), 3).to_artifact_json();
    // Each family's reader refuses the other families' kinds.
    EXPECT_EQ(neural_error_of([&] { HeteroGraphSageEncoder::from_artifact_json(hinsage_text); }),
              "invalid argument: artifact model kind is not heterogeneous");
    EXPECT_EQ(neural_error_of([&] { HeteroGraphSageEncoder::from_artifact_json(homogeneous_text); }),
              "invalid argument: artifact model kind is not heterogeneous");
    EXPECT_EQ(neural_error_of([&] { HinSageEncoder::from_artifact_json(hetero_text); }),
              "invalid argument: artifact model kind is not hinsage");
    EXPECT_EQ(neural_error_of([&] { GraphSageEncoder::from_artifact_json(hetero_text); }),
              "invalid argument: artifact model kind is not homogeneous");
    // The hetero writer emits version 2, so version 3 is refused.
    EXPECT_EQ(neural_error_of([&] {
                  HeteroGraphSageEncoder::from_artifact_json(
                      replaced(hetero_text, "\"artifact_version\": 2", "\"artifact_version\": 3"));
              }),
              "invalid argument: unsupported artifact version 3");
    // With both the version and the type changed, the message names the type, so the type is
    // checked first.
    EXPECT_EQ(neural_error_of([&] {
                  HinSageEncoder::from_artifact_json(replaced(
                      replaced(hetero_text, "\"artifact_version\": 2", "\"artifact_version\": 3"),
                      "graphsage_encoder", "node2vec_encoder"));
              }),
              "invalid argument: unsupported artifact type ferrolinde.neural.node2vec_encoder");

    // A version 1 document keeps the ReLU on its output (it was trained so), until it is fitted.
    const std::string old_text = replaced(hetero_text, "\"artifact_version\": 2", "\"artifact_version\": 1");
    HeteroGraphSageEncoder old_model = HeteroGraphSageEncoder::from_artifact_json(old_text);
    EXPECT_EQ(old_model.output_activation(), OutputActivation::Relu);
    EXPECT_EQ(old_model.to_artifact_json(), old_text);
    const FloatRowList linear_rows = loaded.encode_graph(graph, rows);
    const FloatRowList relu_rows = old_model.encode_graph(graph, rows);
    std::size_t clipped = 0;
    for (std::size_t node = 0; node < rows.size(); ++node) {
        for (std::size_t value = 0; value < linear_rows[node].size(); ++value) {
            EXPECT_EQ(relu_rows[node][value], std::max(linear_rows[node][value], 0.0F));
            clipped += linear_rows[node][value] < 0.0F ? 1 : 0;
        }
    }
    EXPECT_GT(clipped, 0u);
    old_model.fit(graph, rows);
    EXPECT_EQ(old_model.to_artifact().artifact_version, 2u);
}

// Pairs a change to a valid model with the detail text of the refusal it must cause.
struct StateRefusal {
    std::function<void(HinSageEncoderArtifact&)> damage;
    std::string detail;
};

TEST(HinSageArtifact, ReadModelsAreCheckedBeforeUse) {
    // Each case damages one field of small_hinsage, and the check adds a fixed prefix before the
    // detail.
    const std::vector<StateRefusal> cases = {
        {[](auto& m) { m.node_type_count = 0; }, "node_type_count must be positive for a HinSAGE encoder"},
        {[](auto& m) { m.edge_type_triples[1].relation = 0; },
         "edge_type_triples relation ids must be zero-based and ordered"},
        {[](auto& m) { m.edge_type_triples[1].target_type = 2; },
         "edge_type_triples contain out-of-range node type ids"},
        {[](auto& m) { m.relation_count = 3; }, "relation_count is 3 for 2 edge_type_triples"},
        {[](auto& m) { m.config.neighbor_samples = {4}; },
         "neighbor_samples must be empty or have one entry per relation"},
        {[](auto& m) { m.neighbor_samples = {}; }, "neighbor_samples differ from the config's neighbor_samples"},
        {[](auto& m) { m.inner.layers[0].relation_weights.pop_back(); },
         "inner model: layer 0 has 1 relation blocks, expected 2"},
        {[](auto& m) { m.inner.layers[0].relation_weights[1].push_back(1.0F); },
         "inner model: layer 0 relation_weights[1] has 2 values, expected 1"},
        {[](auto& m) { m.inner.layers[0].in_dim = 2; }, "inner model: layer 0 maps 2 to 1 values, expected 1 to 1"},
        {[](auto& m) { m.inner.layers[0].bias.clear(); }, "inner model: layer 0 bias has 0 values, expected 1"},
        {[](auto& m) { m.inner.config.backend.selected = "quantum"; },
         "inner model: backend quantum is not a known backend"},
        {[](auto& m) {
             // The inner model stays consistent with itself (one relation, one block) and differs
             // only from the outer edge type triples.
             m.inner.relation_count = 1;
             m.inner.layers[0].relation_weights.pop_back();
         },
         "the inner model has relation_count 1 for 2 edge_type_triples"},
        {[](auto& m) { m.input_dim = 4; }, "input_dim 4 and output_dim 1 differ from the inner model's 1 and 1"},
        {[](auto& m) { m.inner.config.seed = 6; }, "the inner model's config differs from the config"},
    };
    for (const StateRefusal& refusal : cases) {
        HinSageEncoder::Artifact artifact = small_hinsage();
        refusal.damage(*artifact.model);
        EXPECT_EQ(neural_error_of([&] { HinSageEncoder::from_artifact(artifact); }),
                  "invalid argument: invalid HinSAGE encoder state: " + refusal.detail);
    }
    // The inner model alone, wrapped as a hetero artifact. output_dim 3 disagrees with hidden_dims
    // [1], and then relation_count 0 is refused.
    HeteroGraphSageEncoder::Artifact hetero{"ferrolinde.neural.graphsage_encoder", 1, small_hinsage().model->inner};
    hetero.model->output_dim = 3;
    EXPECT_EQ(neural_error_of([&] { HeteroGraphSageEncoder::from_artifact(hetero); }),
              "invalid argument: invalid heterogeneous GraphSAGE encoder state: output_dim is 3, expected 1 from "
              "input_dim and hidden_dims");
    hetero.model->output_dim = 1;
    hetero.model->relation_count = 0;
    EXPECT_EQ(neural_error_of([&] { HeteroGraphSageEncoder::from_artifact(hetero); }),
              "invalid argument: invalid heterogeneous GraphSAGE encoder state: relation_count must be positive");
}

TEST(HinSageArtifact, FilesRoundTrip) {
    // One folder per process: test runs of other checkouts on the same machine share the temp folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("ferrolinde_hinsage_artifact_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "encoder.json").string();
    const HinSageEncoder encoder = HinSageEncoder::from_artifact(small_hinsage());
    encoder.save_artifact_file(path);
    EXPECT_EQ(HinSageEncoder::load_artifact_file(path).to_artifact_json(), small_hinsage_text());
    // Only the "io error: " prefix is compared, since the rest of the message depends on the
    // system.
    EXPECT_EQ(neural_error_of([&] { HinSageEncoder::load_artifact_file((folder / "absent.json").string()); })
                  .substr(0, 10),
              "io error: ");
    // Removes the folder and the written file.
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ferrolinde::neural
