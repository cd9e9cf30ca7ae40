/*
 * Checks that a regression model survives every pairing of three writers with three readers,
 * comparing both the model and each tree's prediction on random rows. It also pins the exact bytes
 * of a minimal model in both JSON styles. It shows that non-finite floats go out as null, come
 * back as NaN through the generic reader, and are refused by the model reader. The depth tests
 * show that deep trees read back and that the writers refuse anything past
 * max_unbudgeted_tree_depth. The readers still take 50 levels past that limit, even on a 512 KiB
 * thread stack, while 100 levels past it fails with a recursion-limit message.
 */
#include <cmath>
#include <functional>

#include <pthread.h>

#include <gtest/gtest.h>

#include "codec_fixtures.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "codec/model_json.hpp"
#include "codec/weights_artifact.hpp"

namespace ferrolinde::codec {
namespace {

using testing::full_model;
using testing::minimal_model;
using testing::random_tree;
using testing::RandomTreeOptions;
using testing::read_file;
using testing::ScratchFolder;
using testing::write_file;

// One named writer; write returns the document text and uses the folder only when it goes through
// a file.
struct Written {
    std::string name;
    std::function<std::string(const core::Model&, ScratchFolder&)> write;
};

// One named reader that turns document text back into a Model; file readers use the folder to
// stage the text on disk first.
struct ReadBack {
    std::string name;
    std::function<core::Model(const std::string&, ScratchFolder&)> read;
};

const std::vector<Written>& writers() {
    // Built once on the first call. The index order is what the first Range(0, 3) below selects
    // from and what the suite names use, so a new writer also needs that range widened.
    static const std::vector<Written> all = {
        {"indented_file",
         [](const core::Model& model, ScratchFolder& folder) {
             const auto path = folder.path("written.json");
             // The file writer is judged by the bytes that land on disk, so the reader under test
             // sees exactly the file contents.
             write_model_file(model, path.string());
             return read_file(path);
         }},
        {"compact_text", [](const core::Model& model, ScratchFolder&) { return model_to_json_text(model, json::Style::Compact); }},
        {"indented_text",
         [](const core::Model& model, ScratchFolder&) { return model_to_json_text(model, json::Style::Indented); }},
    };
    return all;
}

const std::vector<ReadBack>& readers() {
    // The index order matches the second Range(0, 3) of the suite.
    static const std::vector<ReadBack> all = {
        {"streaming_file",
         [](const std::string& text, ScratchFolder& folder) {
             const auto path = folder.path("read.json");
             // The text is staged under a fixed name, so each call overwrites the previous one in
             // the same folder.
             write_file(path, text);
             return load_model_file(path.string());
         }},
        {"text", [](const std::string& text, ScratchFolder&) { return read_model_text(text); }},
        {"json_value", [](const std::string& text, ScratchFolder&) { return json::from_value<core::Model>(json::parse(text)); }},
    };
    return all;
}

// Rows over the dense and sparse-set features the random trees use, missing values included.
core::FeatureMatrix probe_rows(std::mt19937_64& rng, const RandomTreeOptions& options, std::size_t rows) {
    // Dense values fall in [-3, 9); slots whose index leaves remainder 3 mod 7 (3, 10, 17, ...)
    // instead get a whole number from 0 to 9.
    std::uniform_real_distribution<double> value(-3.0, 9.0);
    std::uniform_int_distribution<int> id(0, 9);
    // One slot per row and dense feature: 64 rows over options.dense features give 64 ×
    // options.dense values.
    std::vector<double> values(rows * options.dense);
    for (std::size_t index = 0; index < values.size(); ++index) {
        values[index] = index % 7 == 3 ? static_cast<double>(id(rng)) : value(rng);
    }
    std::vector<core::SparseSetColumn> columns;
    for (std::uint64_t column = 0; column < options.sparse; ++column) {
        std::vector<std::vector<std::uint64_t>> entries(rows);
        for (auto& entry : entries) {
            // Each row gets id % 3 ids, so 0, 1 or 2 of them, each from 0 to 9; a count of 0
            // leaves that row's set empty, and two ids may repeat.
            for (int count = id(rng) % 3; count > 0; --count) entry.push_back(static_cast<std::uint64_t>(id(rng)));
        }
        columns.emplace_back(std::move(entries));
    }
    // options.sparse columns are attached, each holding one id list per row.
    return core::FeatureMatrix(rows, options.dense, std::move(values)).with_sparse_sets(std::move(columns));
}

// The parameter is (writer index, reader index) into the two tables above.
class ModelRoundTrip : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(ModelRoundTrip, RandomModelsOfEverySplitKindPredictTheSame) {
    const auto& writer = writers()[std::get<0>(GetParam())];
    const auto& reader = readers()[std::get<1>(GetParam())];
    const RandomTreeOptions options;
    ScratchFolder folder;
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
        // One generator feeds the model and then the probe rows, so the rows for a seed depend on
        // how many draws full_model made.
        std::mt19937_64 rng(seed);
        const core::Model model = full_model(rng, options, 6);
        const std::string text = writer.write(model, folder);
        const core::Model back = reader.read(text, folder);
        // Structural equality comes first; on failure the seed and the written text are printed so
        // the case can be reproduced.
        ASSERT_EQ(back, model) << "seed " << seed << "\n" << text;
        const core::FeatureMatrix rows = probe_rows(rng, options, 64);
        for (std::size_t tree = 0; tree < model.trees.size(); ++tree) {
            for (std::size_t row = 0; row < rows.rows(); ++row) {
                // Equal models are also checked by prediction, tree by tree and row by row, on
                // rows drawn after the model.
                const double expected = model.trees[tree].root.predict_matrix_row(rows, row);
                const double actual = back.trees[tree].root.predict_matrix_row(rows, row);
                // A NaN prediction on both sides counts as a match, since NaN never compares equal
                // to itself.
                ASSERT_TRUE(expected == actual || (std::isnan(expected) && std::isnan(actual)))
                    << "seed " << seed << " tree " << tree << " row " << row;
            }
        }
    }
}

// 3 × 3 = 9 instances, named like indented_file_to_json_value.
INSTANTIATE_TEST_SUITE_P(AllPairs, ModelRoundTrip,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 3), ::testing::Range<std::size_t>(0, 3)),
                         [](const auto& info) {
                             return writers()[std::get<0>(info.param)].name + "_to_" +
                                    readers()[std::get<1>(info.param)].name;
                         });

// Pins exact bytes: the key order, a two-space indent, doubles that keep a ".0" as in 1.0 and 3.0,
// a null target_name written out, and no newline after the closing brace.
TEST(ModelFile, MinimalRegressorIsWrittenWithSevenKeysInOrder) {
    ScratchFolder folder;
    const auto path = folder.path("minimal.json");
    write_model_file(minimal_model(), path.string());
    const std::string expected = R"({
  "artifact_version": 1,
  "init_prediction": 0.5,
  "learning_rate": 0.1,
  "feature_count": 2,
  "target_name": null,
  "prediction_transform": "Identity",
  "trees": [
    {
      "root": {
        "Leaf": {
          "value": 1.0,
          "sample_weight_sum": 3.0,
          "training_loss": 0.0
        }
      }
    }
  ]
})";
    EXPECT_EQ(read_file(path), expected);
    // The compact style carries the same keys in the same order with no whitespace at all.
    EXPECT_EQ(model_to_json_text(minimal_model(), json::Style::Compact),
              R"({"artifact_version":1,"init_prediction":0.5,"learning_rate":0.1,"feature_count":2,)"
              R"("target_name":null,"prediction_transform":"Identity","trees":[{"root":{"Leaf":)"
              R"({"value":1.0,"sample_weight_sum":3.0,"training_loss":0.0}}}]})");
}

TEST(ModelFile, FileWriterAndIndentedTextWriterAgreeByteForByte) {
    ScratchFolder folder;
    std::mt19937_64 rng(7);
    const core::Model model = full_model(rng, RandomTreeOptions{}, 3);
    const auto path = folder.path("model.json");
    write_model_file(model, path.string());
    // The file writer must produce exactly the indented text, byte for byte.
    EXPECT_EQ(read_file(path), model_to_json_text(model, json::Style::Indented));
}

// The record reader takes null back as NaN; the model reader then refuses the model, which could
// only predict NaN.
TEST(ModelFile, NonFiniteFloatsAreWrittenAsNullAndRefusedOnRead) {
    core::Model model = minimal_model();
    model.init_prediction = std::numeric_limits<double>::quiet_NaN();
    model.trees[0] = core::Tree{core::Node::Leaf{std::numeric_limits<double>::infinity(), 1.0, 0.0}};
    const std::string text = model_to_json_text(model, json::Style::Compact);
    // The NaN start value is written as null.
    EXPECT_NE(text.find("\"init_prediction\":null"), std::string::npos);
    // from_text is the generic record reader, with no model checks, so it hands the model back
    // with NaN in place of each null.
    const core::Model back = json::from_text<core::Model>(text);
    EXPECT_TRUE(std::isnan(back.init_prediction));
    // The infinite leaf value was also written as null, so it comes back as NaN, not infinity.
    EXPECT_TRUE(std::isnan(back.trees[0].root.get_if<core::Node::Leaf>()->value));
    try {
        // read_model_text adds the model checks and must throw on the same text.
        read_model_text(text);
        FAIL() << "a model with a NaN starting value was read";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::CoreError::Kind::Serialization);
        EXPECT_EQ(error.detail(), "invalid model: init_prediction must be finite");
    }
}

// Fits have no depth limit; the writer's deepest trees must come back, and only past the
// unbudgeted depth does the generic nesting limit apply again.
class DeepTree : public ::testing::TestWithParam<int> {};

TEST_P(DeepTree, ReadsBackThroughFileAndText) {
    core::Model model = minimal_model();
    model.trees = {testing::deep_axis_tree(GetParam())};
    // Indented text grows with the square of the depth, so deep files are written compact.
    ScratchFolder folder;
    const auto path = folder.path("deep.json");
    const std::string text = model_to_json_text(model, json::Style::Compact);
    write_file(path, text);
    // The same compact text goes through both the file reader and the text reader.
    EXPECT_EQ(load_model_file(path.string()), model);
    EXPECT_EQ(read_model_text(text), model);
}

// The depths run from just over 60 up to 4096, the limit named in the writers' refusal message
// below.
INSTANTIATE_TEST_SUITE_P(Depths, DeepTree, ::testing::Values(61, 62, 200, 1000, 4096));

TEST(DeepTree, IndentedFileOfATreeDeeperThanTheNestingLimitLoads) {
    core::Model model = minimal_model();
    model.trees = {testing::deep_axis_tree(150)};
    ScratchFolder folder;
    const auto path = folder.path("deep.json");
    // Indented this time; at depth 150 the quadratic growth of indented text stays small.
    write_model_file(model, path.string());
    EXPECT_EQ(load_model_file(path.string()), model);
}

// Runs `body` on a thread with a 512 KiB stack, the size some platforms give secondary threads.
void on_small_stack(const std::function<void()>& body) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // 512u << 10 is 524288 bytes.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512u << 10), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create needs;
    // it casts the void* back to the body and calls it.
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    // The const_cast only fits the void* parameter; the body is called, never changed.
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
    pthread_attr_destroy(&attributes);
    // Joining before returning keeps body and everything it captures alive for the whole run of
    // the thread.
    pthread_join(thread, nullptr);
}

TEST(DeepTree, DeepestAcceptedTreeLoadsFromASmallStackThread) {
    core::Model model = minimal_model();
    // 50 levels past the writers' limit, inside the margin the readers keep.
    model.trees = {testing::deep_axis_tree(static_cast<int>(max_unbudgeted_tree_depth) + 50)};
    ScratchFolder folder;
    const auto file = folder.path("deep.json");
    const auto weights = folder.path("weights.json");
    // Deeper than the writers allow: the readers keep a margin over what they write.
    const std::string text = json::to_text(model);
    write_file(file, text);
    // The weights envelope embeds the same model text under "model", so the weights reader meets
    // the same nesting.
    write_file(weights, R"({"artifact_type":"ferrolinde.weights","weights_artifact_version":1,)"
                        R"("model_artifact_version":1,"backend":"cpu","model":)" + text + "}");
    // Loaded there, compared and dropped here.
    std::optional<core::Model> from_file;
    std::optional<core::Model> from_text;
    std::optional<core::Model> from_weights;
    on_small_stack([&] {
        from_file.emplace(load_model_file(file.string()));
        from_text.emplace(read_model_text(text));
        from_weights.emplace(load_weights_file(weights.string()));
    });
    // An empty optional shows that the body stopped before finishing all three loads.
    ASSERT_TRUE(from_file && from_text && from_weights);
    EXPECT_EQ(*from_file, model);
    EXPECT_EQ(*from_text, model);
    EXPECT_EQ(*from_weights, model);
}

TEST(DeepTree, WritersRefuseATreeTheReadersWouldNotTake) {
    core::Model model = minimal_model();
    // A tree at exactly the limit is still written.
    model.trees = {testing::deep_axis_tree(static_cast<int>(max_unbudgeted_tree_depth))};
    EXPECT_NO_THROW(model_to_json_text(model, json::Style::Compact));
    // The too-deep tree is appended second, so the message names tree 1.
    model.trees.push_back(testing::deep_axis_tree(static_cast<int>(max_unbudgeted_tree_depth) + 1));
    ScratchFolder folder;
    const auto path = folder.path("too_deep.json");
    // All three writers (file, weights file and text) must refuse with the same message.
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { write_model_file(model, path.string()); }, [&] { write_weights_file(model, path.string()); },
             [&] { model_to_json_text(model, json::Style::Compact); }}) {
        try {
            write();
            ADD_FAILURE() << "written";
        } catch (const core::CoreError& error) {
            EXPECT_EQ(error.kind(), core::CoreError::Kind::Serialization);
            EXPECT_EQ(error.detail(), "tree 1 is deeper than the 4096 levels a model file can hold");
        }
    }
    // Neither file writer may leave a file at the target after refusing.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DeepTree, BeyondTheUnbudgetedDepthTheNestingLimitRefusesCleanly) {
    core::Model model = minimal_model();
    // 100 levels past the limit is beyond the readers' margin.
    model.trees = {testing::deep_axis_tree(static_cast<int>(max_unbudgeted_tree_depth) + 100)};
    try {
        read_model_text(json::to_text(model));
        FAIL() << "a tree past the limit was read";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::CoreError::Kind::Serialization);
        // Only the prefix is checked, since the column depends on where the nesting runs out.
        EXPECT_NE(error.detail().find("recursion limit exceeded at line 1 column"), std::string::npos) << error.detail();
    }
}

}  // namespace
}  // namespace ferrolinde::codec
