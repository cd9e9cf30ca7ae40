/*
 * Tests the node2vec encoder from create to saved file. Covered are config refusals in their
 * checking order, settings narrowed from double, backend selection, and fit refusals that leave a
 * fitted encoder unchanged. Also covered are the memory estimate, graphs with nothing to train on,
 * results that do not depend on the worker-pool size, and the accelerated-route gate. Last come
 * artifact round trips through text, memory and files, with their refusals. Most cases edit a
 * default config or artifact and expect one exact message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

#include "base/parallel.hpp"
#include "neural/artifact/artifact_file.hpp"
#include "neural/node2vec/node2vec_encoder.hpp"
#include "neural/node2vec/skipgram_accelerated.hpp"
#include "node2vec_test_helpers.hpp"

namespace ferrolinde::neural {
namespace {

using testing::neural_error_of;
using node2vec_testing::small_config;
using node2vec_testing::two_communities;

// NaN fails every ordered comparison, so these cases show that the positivity and non-negativity
// checks also refuse it.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// A named edit to the default config and the exact message create must give; the name labels the
// generated test.
struct ConfigCase {
    std::string name;
    std::function<void(Node2VecConfig&)> edit;
    std::string message;
};

class ConfigChecks : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigChecks, RefusedInOrder) {
    Node2VecConfig config = default_node2vec_config();
    GetParam().edit(config);
    EXPECT_EQ(neural_error_of([&] { Node2VecEncoder::create(config, "cpu"); }), GetParam().message);
}

// One message covers all three walk settings, and another covers both learning rates.
const std::string kWalk = "invalid argument: walk_length, walks_per_node, and window_size must be positive";
const std::string kRates = "invalid argument: learning rates must be positive/non-negative";
const std::string kPq = "invalid argument: p and q must be positive";

// Each case breaks a setting from the next check as well, so the reported message fixes the order.
// dim comes before the walk settings, walk settings before epochs, epochs before rates, rates
// before p and q, and p and q before l2. A zero floor and a floor of 1.0 with the default rate are
// both accepted. A negative q gets the same message as a zero p.
INSTANTIATE_TEST_SUITE_P(
    Node2VecEncoder, ConfigChecks,
    ::testing::Values(
        ConfigCase{"defaults", [](Node2VecConfig&) {}, "no error"},
        ConfigCase{"dim_first", [](Node2VecConfig& c) { c.dim = 0; c.p = 0.0f; c.walk_length = 0; },
                   "invalid argument: dim must be positive"},
        ConfigCase{"walk_length", [](Node2VecConfig& c) { c.walk_length = 0; c.epochs = 0; }, kWalk},
        ConfigCase{"walks_per_node", [](Node2VecConfig& c) { c.walks_per_node = 0; }, kWalk},
        ConfigCase{"window", [](Node2VecConfig& c) { c.window_size = 0; }, kWalk},
        ConfigCase{"epochs", [](Node2VecConfig& c) { c.epochs = 0; c.learning_rate = 0.0f; },
                   "invalid argument: epochs and negative_samples must be positive"},
        ConfigCase{"negatives", [](Node2VecConfig& c) { c.negative_samples = 0; },
                   "invalid argument: epochs and negative_samples must be positive"},
        ConfigCase{"rate_zero", [](Node2VecConfig& c) { c.learning_rate = 0.0f; c.p = -1.0f; }, kRates},
        ConfigCase{"rate_nan", [](Node2VecConfig& c) { c.learning_rate = kNan; }, kRates},
        ConfigCase{"floor_negative", [](Node2VecConfig& c) { c.min_learning_rate = -1e-9f; }, kRates},
        ConfigCase{"floor_nan", [](Node2VecConfig& c) { c.min_learning_rate = kNan; }, kRates},
        ConfigCase{"floor_zero", [](Node2VecConfig& c) { c.min_learning_rate = 0.0f; }, "no error"},
        ConfigCase{"floor_above_rate", [](Node2VecConfig& c) { c.min_learning_rate = 1.0f; }, "no error"},
        ConfigCase{"p_zero", [](Node2VecConfig& c) { c.p = 0.0f; c.l2_regularization = -1.0f; }, kPq},
        ConfigCase{"p_nan", [](Node2VecConfig& c) { c.p = kNan; }, kPq},
        ConfigCase{"q_nan", [](Node2VecConfig& c) { c.q = kNan; }, kPq},
        ConfigCase{"q_negative", [](Node2VecConfig& c) { c.q = -2.0f; }, kPq},
        ConfigCase{"l2_negative", [](Node2VecConfig& c) { c.l2_regularization = -0.5f; },
                   "invalid argument: l2_regularization must be non-negative"},
        ConfigCase{"l2_nan", [](Node2VecConfig& c) { c.l2_regularization = kNan; },
                   "invalid argument: l2_regularization must be non-negative"}),
    [](const auto& info) { return info.param.name; });

// A rate or decay given beyond single precision narrows to an infinity; it is refused as such at
// the finiteness test of its setting, so every refusal before that test comes first.
TEST(Node2VecEncoder, ASettingBeyondSinglePrecisionIsRefusedWhereItsFinitenessIsTested) {
    const struct {
        const char* name;
        double given;
        std::function<void(Node2VecConfig&)> edit;
        std::string message;
    } cases[] = {
        {"learning_rate", 1e308, [](Node2VecConfig& c) { c.dim = 0; }, "invalid argument: dim must be positive"},
        {"learning_rate", 1e308, [](Node2VecConfig& c) { c.epochs = 0; },
         "invalid argument: epochs and negative_samples must be positive"},
        {"learning_rate", 1e308, [](Node2VecConfig& c) { c.p = 0.0f; },
         "invalid argument: learning_rate 1e+308 exceeds single precision"},
        {"min_learning_rate", 1e39, [](Node2VecConfig&) {},
         "invalid argument: min_learning_rate 1e+39 exceeds single precision"},
        {"min_learning_rate", -1e39, [](Node2VecConfig&) {}, kRates},
        {"l2_regularization", 1e308, [](Node2VecConfig& c) { c.q = 0.0f; }, kPq},
        {"l2_regularization", 1e308, [](Node2VecConfig&) {},
         "invalid argument: l2_regularization 1e+308 exceeds single precision"},
        {"l2_regularization", -1e308, [](Node2VecConfig&) {},
         "invalid argument: l2_regularization must be non-negative"},
    };
    // Each case sets one setting from a double. A positive value past single precision becomes
    // infinity and is reported by name and original value, but only after the earlier checks: dim
    // and epochs come first, and a bad p or q is reported before an l2 overflow. Negative
    // overflow, as with −1e39 or −1e308, is refused by the sign check instead.
    for (const auto& test : cases) {
        Node2VecConfig config = default_node2vec_config();
        // The narrowing record goes to create with the config, which lets the message quote the
        // given double, such as 1e+308.
        NarrowedSettings narrowed;
        const float value = narrowed.narrow(test.name, test.given);
        if (std::string_view(test.name) == "learning_rate") config.learning_rate = value;
        if (std::string_view(test.name) == "min_learning_rate") config.min_learning_rate = value;
        if (std::string_view(test.name) == "l2_regularization") config.l2_regularization = value;
        test.edit(config);
        EXPECT_EQ(neural_error_of([&] { Node2VecEncoder::create(config, "cpu", narrowed); }), test.message)
            << test.name << " " << test.given;
    }
}

TEST(Node2VecEncoder, BackendSelection) {
    EXPECT_EQ(Node2VecEncoder::create(default_node2vec_config(), "cpu").backend().selected, "cpu");
    // An unknown name is refused with the list of accepted names.
    EXPECT_EQ(neural_error_of([] { Node2VecEncoder::create(default_node2vec_config(), "nope"); }),
              "invalid argument: unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), "
              "metal, or webgpu");
    // rfind at position 0 is a prefix check, and the test expects metal to be unavailable where it
    // runs.
    EXPECT_EQ(neural_error_of([] { Node2VecEncoder::create(default_node2vec_config(), "metal"); })
                  .rfind("invalid argument: requested compute backend metal is not available", 0),
              0u);
}

TEST(Node2VecEncoder, FitRefusalsInOrderLeaveTheEncoderWhole) {
    Node2VecEncoder encoder = Node2VecEncoder::create(small_config(), "cpu");
    // A fitted state on a three-node path, to compare against after the refused fits below.
    const auto fitted = encoder.fit(3, std::vector<Node2VecEdge>{{0, 1}, {1, 2}}, std::nullopt);
    const auto before = encoder.to_artifact();
    // Edge {1, 3} names node 3, which is out of range for three nodes.
    const std::vector<Node2VecEdge> edges = {{0, 1}, {1, 3}};
    const auto fit = [&](std::uint64_t nodes, std::optional<std::vector<float>> weights) {
        return neural_error_of([&] { encoder.fit(nodes, edges, weights); });
    };
    // The node-count check runs before the weight-count check, which runs before the sign check.
    // −0.0 passes as non-negative and reaches the endpoint check. 2^33 nodes with in-range edges
    // fails the u32 index limit.
    EXPECT_EQ(fit(0, std::vector<float>{1.0f}), "invalid argument: node_count must be positive");
    EXPECT_EQ(fit(3, std::vector<float>{1.0f}), "invalid argument: edge_weights length must match edge count");
    EXPECT_EQ(fit(3, std::vector<float>{1.0f, -1.0f}), "invalid argument: edge_weights must be finite and non-negative");
    EXPECT_EQ(fit(3, std::vector<float>{1.0f, -0.0f}), "invalid argument: edge endpoint must be in [0, node_count)");
    EXPECT_EQ(fit(std::uint64_t{1} << 33, std::nullopt), "invalid argument: graph node index exceeds u32");
    // None of the refused fits touched the artifact or the embeddings.
    EXPECT_EQ(encoder.to_artifact(), before);
    EXPECT_EQ(encoder.encode(), fitted);
}

TEST(Node2VecEncoder, RefusesWorkBeyondTheMachinesMemory) {
    Node2VecConfig config = small_config();
    // 2^40 walks per node on four nodes must be refused by the memory estimate; only the message
    // prefix is checked, since the estimate's figure varies.
    config.walks_per_node = std::uint64_t{1} << 40;
    Node2VecEncoder encoder = Node2VecEncoder::create(config, "cpu");
    const std::string message = neural_error_of([&] { encoder.fit(4, std::vector<Node2VecEdge>{{0, 1}}, std::nullopt); });
    EXPECT_EQ(message.rfind("invalid argument: node2vec fit needs an estimated ", 0), 0u) << message;
}

TEST(Node2VecEncoder, EmptyGraphKeepsTheUnitInitialTable) {
    for (const std::uint64_t walk_length : {std::uint64_t{1}, std::uint64_t{8}}) {
        Node2VecConfig config = small_config();
        config.walk_length = walk_length;
        Node2VecEncoder encoder = Node2VecEncoder::create(config, "cpu");
        // Neither set-up leaves anything to train on: walks of one node give no context pairs, and
        // the zero-weight edge is the only edge.
        const std::vector<Node2VecEdge> edges = walk_length == 1 ? std::vector<Node2VecEdge>{{0, 1}, {1, 0}}
                                                                  : std::vector<Node2VecEdge>{{0, 1}};
        const std::vector<float> weights = walk_length == 1 ? std::vector<float>{1.0f, 1.0f} : std::vector<float>{0.0f};
        const auto rows = encoder.fit(3, edges, weights);
        // Every epoch records a zero loss, and the rows keep their initial values, normalised to
        // unit length.
        EXPECT_EQ(encoder.loss_curve(), std::vector<float>(config.epochs, 0.0f));
        ASSERT_EQ(rows.size(), 3u);
        for (const auto& row : rows) {
            double squares = 0.0;
            for (const float value : row) squares += static_cast<double>(value) * value;
            EXPECT_NEAR(squares, 1.0, 1e-6);
        }
        EXPECT_TRUE(encoder.is_fitted());
        // The context table stays all zeros, yet the encoder counts as fitted.
        EXPECT_EQ(encoder.context_embeddings(), Node2VecEncoder::Rows(3, std::vector<float>(config.dim, 0.0f)));
    }
    // Without normalisation the initial values lie within 0.5 / dim.
    Node2VecConfig config = small_config();
    config.normalize = false;
    Node2VecEncoder encoder = Node2VecEncoder::create(config, "cpu");
    // Five nodes and no edges; the rows are unnormalised initial values.
    for (const auto& row : encoder.fit(5, {}, std::nullopt)) {
        for (const float value : row) EXPECT_LE(std::abs(value), 0.5f / static_cast<float>(config.dim));
    }
}

TEST(Node2VecEncoder, FitsAreReproducibleForAnyThreadCount) {
    const auto edges = two_communities(12);
    // The encoder is created and fitted inside pool.run so the fit uses that pool; it is then
    // moved out of the optional.
    const auto run = [&](std::size_t threads) {
        base::WorkerPool pool(threads);
        std::optional<Node2VecEncoder> encoder;
        pool.run([&] {
            encoder = Node2VecEncoder::create(small_config(), "cpu");
            encoder->fit(24, edges, std::nullopt);
        });
        return std::move(*encoder);
    };
    const Node2VecEncoder one = run(1);
    const Node2VecEncoder eight = run(8);
    EXPECT_EQ(one.embeddings(), eight.embeddings());
    EXPECT_EQ(one.context_embeddings(), eight.context_embeddings());
    EXPECT_EQ(one.loss_curve(), eight.loss_curve());
    ASSERT_EQ(one.loss_curve().size(), 2u);
    // A second fit on the same encoder starts again from the seed.
    Node2VecEncoder again = run(1);
    again.fit(24, edges, std::nullopt);
    EXPECT_EQ(again.embeddings(), one.embeddings());
}

TEST(Node2VecEncoder, AcceleratedRouteGate) {
    Node2VecConfig config = small_config();
    config.negative_samples = 2;
    config.epochs = 1;
    // 5461 pairs x 3 = 16383 stays on the CPU; 16384 weighted sample-epochs go to the accelerator.
    EXPECT_FALSE(skipgram_takes_accelerated_route("webgpu", 5461, config));
    config.negative_samples = 3;
    EXPECT_TRUE(skipgram_takes_accelerated_route("webgpu", 4096, config));
    // The cpu backend never takes the route, whatever the pair count.
    EXPECT_FALSE(skipgram_takes_accelerated_route("cpu", std::numeric_limits<std::uint64_t>::max(), config));
    config.negative_samples = std::numeric_limits<std::uint64_t>::max();
    // A maximal negative count with two pairs still takes the route, so the product does not wrap
    // to a small count.
    EXPECT_TRUE(skipgram_takes_accelerated_route("metal", 2, config));
}

TEST(Node2VecEncoder, ArtifactRoundTrip) {
    Node2VecEncoder encoder = Node2VecEncoder::create(small_config(), "cpu");
    const auto rows = encoder.fit(24, two_communities(12), std::nullopt);
    const std::string text = encoder.to_artifact_json();
    // The text starts with a fixed key order and two-space indentation, with artifact_type and
    // artifact_version first.
    EXPECT_EQ(text.rfind("{\n  \"artifact_type\": \"ferrolinde.neural.node2vec_encoder\",\n  \"artifact_version\": 1,\n"
                         "  \"node_count\": 24,\n  \"output_dim\": 8,\n  \"config\": {\n    \"dim\": 8,",
                         0),
              0u)
        << text.substr(0, 300);
    EXPECT_NE(text.find("\n  \"backend\": {\n    \"requested\": \"cpu\",\n    \"selected\": \"cpu\""), std::string::npos);
    // The text ends without a trailing newline.
    EXPECT_NE(text.back(), '\n');
    const Node2VecEncoder loaded = Node2VecEncoder::from_artifact_json(text);
    EXPECT_EQ(loaded.encode(), rows);
    EXPECT_EQ(loaded.loss_curve(), encoder.loss_curve());
    EXPECT_EQ(loaded.config(), encoder.config());
    EXPECT_EQ(loaded.backend(), encoder.backend());
    // Context embeddings are not stored, so a loaded encoder has none.
    EXPECT_TRUE(loaded.context_embeddings().empty());
    // Writing the loaded encoder again reproduces the text byte for byte.
    EXPECT_EQ(loaded.to_artifact_json(), text);

    // An unfitted encoder's artifact has node_count 0. It loads, but encode is refused and
    // is_fitted is false.
    const auto unfitted = Node2VecEncoder::create(small_config(), "cpu").to_artifact();
    EXPECT_EQ(unfitted.node_count, 0u);
    const Node2VecEncoder empty = Node2VecEncoder::from_artifact(unfitted);
    EXPECT_EQ(neural_error_of([&] { empty.encode(); }), "invalid argument: Node2VecEncoder must be fitted before encode");
    EXPECT_FALSE(empty.is_fitted());
}

TEST(Node2VecEncoder, NonFiniteValuesTravelAsNullAndAreRefusedOnLoad) {
    Node2VecEncoderArtifact artifact = Node2VecEncoder::create(small_config(), "cpu").to_artifact();
    artifact.node_count = 1;
    artifact.embeddings = {{kNan, std::numeric_limits<float>::infinity(), 1, 2, 3, 4, 5, 6}};
    artifact.loss_curve = {kNan};
    const std::string text = artifact_to_text(artifact);
    // NaN and infinity are both written as null.
    EXPECT_NE(text.find("      null,\n      null,\n      1.0,"), std::string::npos) << text;
    // The reader takes null as NaN; rows like that would be served as embeddings.
    EXPECT_EQ(neural_error_of([&] { Node2VecEncoder::from_artifact_json(text); }),
              "invalid argument: node2vec artifact embeddings must be finite");
    EXPECT_EQ(neural_error_of([&] { Node2VecEncoder::from_artifact(artifact); }),
              "invalid argument: node2vec artifact embeddings must be finite");
    // A NaN loss is not used by anything and still loads.
    artifact.embeddings = {{0, 0, 1, 2, 3, 4, 5, 6}};
    EXPECT_TRUE(Node2VecEncoder::from_artifact_json(artifact_to_text(artifact)).is_fitted());
}

struct ArtifactCase {
    std::string name;
    std::function<void(Node2VecEncoderArtifact&)> edit;
    std::string message;
};

class ArtifactChecks : public ::testing::TestWithParam<ArtifactCase> {};

TEST_P(ArtifactChecks, RefusedInOrder) {
    Node2VecEncoder encoder = Node2VecEncoder::create(small_config(), "cpu");
    // Each case edits an artifact fitted on a three-node path.
    encoder.fit(3, std::vector<Node2VecEdge>{{0, 1}, {1, 2}}, std::nullopt);
    Node2VecEncoderArtifact artifact = encoder.to_artifact();
    GetParam().edit(artifact);
    EXPECT_EQ(neural_error_of([&] { Node2VecEncoder::from_artifact(artifact); }), GetParam().message);
}

// Each case breaks a later field too, so the messages fix the order: type before version, version
// before config, config before output_dim, output_dim before node_count, and node_count before row
// width. A stored metal backend loads without error, so loading does not require the stored
// backend to be available.
INSTANTIATE_TEST_SUITE_P(
    Node2VecEncoder, ArtifactChecks,
    ::testing::Values(
        ArtifactCase{"type", [](auto& a) { a.artifact_type = "x"; a.artifact_version = 2; },
                     "invalid argument: unexpected node2vec artifact type: x"},
        ArtifactCase{"version", [](auto& a) { a.artifact_version = 2; a.config.dim = 0; },
                     "invalid argument: unsupported node2vec artifact version: 2"},
        ArtifactCase{"config", [](auto& a) { a.config.q = kNan; a.output_dim = 3; }, "invalid argument: p and q must be positive"},
        ArtifactCase{"output_dim", [](auto& a) { a.output_dim = 3; a.node_count = 9; },
                     "invalid argument: node2vec artifact output_dim must match config.dim"},
        ArtifactCase{"node_count", [](auto& a) { a.node_count = 9; a.embeddings[0].pop_back(); },
                     "invalid argument: node2vec artifact node_count must match embeddings length"},
        ArtifactCase{"row_width", [](auto& a) { a.embeddings[2].push_back(1.0f); },
                     "invalid argument: node2vec artifact embedding row width mismatch"},
        ArtifactCase{"stored_backend_kept", [](auto& a) { a.backend = accelerator::BackendSelection{"metal", "metal", {"metal"}}; },
                     "no error"}),
    [](const auto& info) { return info.param.name; });

TEST(Node2VecEncoder, ArtifactBackendStoredOrCpu) {
    Node2VecEncoderArtifact artifact = Node2VecEncoder::create(small_config(), "cpu").to_artifact();
    artifact.backend = accelerator::BackendSelection{"metal", "metal", {"cpu", "metal"}};
    // A stored selection is used as it stands.
    EXPECT_EQ(Node2VecEncoder::from_artifact(artifact).backend().selected, "metal");
    artifact.backend.reset();
    // An artifact without a backend restores as cpu requested and cpu selected, and writes that
    // selection rather than null.
    const Node2VecEncoder restored = Node2VecEncoder::from_artifact(artifact);
    EXPECT_EQ(restored.backend().requested, "cpu");
    EXPECT_EQ(restored.backend().selected, "cpu");
    EXPECT_EQ(restored.to_artifact_json().find("\"backend\": null"), std::string::npos);
}

TEST(Node2VecEncoder, ArtifactFiles) {
    // The folder name includes the process id, so each test process has its own folder.
    const auto folder = std::filesystem::temp_directory_path() / ("node2vec_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Node2VecEncoder encoder = Node2VecEncoder::create(small_config(), "cpu");
    // Every edge is given weight 2.0, one weight per edge.
    encoder.fit(6, two_communities(3), std::vector<float>(two_communities(3).size(), 2.0f));
    const std::string path = (folder / "encoder.json").string();
    encoder.save_artifact_file(path);
    EXPECT_EQ(Node2VecEncoder::load_artifact_file(path).encode(), encoder.encode());
    // A missing file, a missing parent directory and a path that is a directory each give an io
    // error; malformed content gives a json error.
    EXPECT_EQ(neural_error_of([&] { Node2VecEncoder::load_artifact_file((folder / "missing.json").string()); }).rfind("io error: ", 0), 0u);
    EXPECT_EQ(neural_error_of([&] { encoder.save_artifact_file((folder / "no" / "such.json").string()); }).rfind("io error: ", 0), 0u);
    EXPECT_EQ(neural_error_of([&] { encoder.save_artifact_file(folder.string()); }).rfind("io error: ", 0), 0u);
    std::ofstream(folder / "bad.json") << "{\"artifact_type\": 1}";
    EXPECT_EQ(neural_error_of([&] { Node2VecEncoder::load_artifact_file((folder / "bad.json").string()); }).rfind("json error: ", 0), 0u);
    std::size_t entries = 0;
    // Only encoder.json and bad.json remain, so the failed saves left no temporary file.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ferrolinde::neural
