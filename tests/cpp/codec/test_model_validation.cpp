/*
 * Checks that loading refuses a model whose indices could read outside a row or whose numbers
 * could make predictions non-finite. Each CraftedModel case damages a six-feature regressor and
 * saves it with the library's writer. load_model_file must then either return the same model
 * (empty detail) or throw a Serialization error reading "invalid model: " plus the detail, and
 * read_model_text must throw as well. Classifier and ranker validators get the same treatment for
 * their own fields. The save tests inject write failures at chosen byte counts or use bad targets,
 * then check that the earlier file, its bytes and the folder's entry count are unchanged.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "codec_fixtures.hpp"
#include "core/core_error.hpp"
#include "codec/atomic_file.hpp"
#include "codec/booster_models_json.hpp"
#include "codec/model_json.hpp"
#include "codec/model_validation.hpp"

namespace ferrolinde::codec {
namespace {

using testing::minimal_model;
using testing::ScratchFolder;
using testing::write_file;

// A constant leaf with value 1.0, used as the plain child in every crafted branch.
core::Node leaf() { return core::Node::Leaf{1.0, 1.0, 0.0}; }

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One Axis split on feature 0 with a plain leaf on the left and the chosen value on the right, so
// the value sits one level below the root.
core::Tree with_leaf_value(double value) {
    return core::Tree{core::Node::Branch{core::Split::Axis{0, 0.0, true}, leaf(), core::Node::Leaf{value, 1.0, 0.0}, 0.1, 2.0}};
}

// Both children are plain leaves, so only the split's own indices can make the tree invalid.
core::Tree branch_on(core::Split split) { return core::Tree{core::Node::Branch{std::move(split), leaf(), leaf(), 0.1, 2.0}}; }

// A regressor over 4 dense features and 2 sparse-set features (the schema counts them).
core::Model model_over_six_features() {
    core::Model model = minimal_model();
    // feature_count counts only the dense features. With these six schema entries, indices 0 to 3
    // are numeric and 4 and 5 are sparse sets, so Axis feature 3 is the last valid dense index and
    // sparse-set index 2 is already out of range.
    model.feature_count = 4;
    model.feature_schema = core::FeatureSchema{
        {"a", "b", "c", "d", "s0", "s1"},
        {core::FeatureKind::numeric(), core::FeatureKind::numeric(), core::FeatureKind::numeric(),
         core::FeatureKind::numeric(), core::FeatureKind::sparse_set(), core::FeatureKind::sparse_set()}};
    return model;
}

// One case: name becomes the test suffix, and damage changes a fresh six-feature model.
struct Crafted {
    const char* name;
    std::function<void(core::Model&)> damage;
    std::string detail;  // empty: the model is accepted
};

class CraftedModel : public ::testing::TestWithParam<Crafted> {};

TEST_P(CraftedModel, IsRefusedBeforeAnyPrediction) {
    const Crafted& c = GetParam();
    core::Model model = model_over_six_features();
    // Each case starts from its own model, so damages never add up.
    c.damage(model);
    // Written by the library's own writer, so only the loader's checks stand between the file
    // and a prediction that would read outside the row.
    ScratchFolder folder;
    const auto path = folder.path("crafted.json");
    write_model_file(model, path.string());
    // An accepted model must load back equal to the damaged model it was written from.
    if (c.detail.empty()) {
        EXPECT_EQ(load_model_file(path.string()), model);
        return;
    }
    try {
        load_model_file(path.string());
        FAIL() << "loaded";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::CoreError::Kind::Serialization);
        // The loader prefixes every detail with "invalid model: ".
        EXPECT_EQ(error.detail(), "invalid model: " + c.detail);
    }
    // The text reader must refuse too; only the exception type is checked there.
    EXPECT_THROW(read_model_text(model_to_json_text(model, json::Style::Compact)), core::CoreError);
}

// Wraps any split with bandwidth 0.5 and a Linear kernel; applying it twice checks that the
// feature check reaches the base split under a chain of wrappers.
core::Split fuzzy(core::Split base) { return core::Split::Fuzzy{std::move(base), 0.5, core::FuzzyKernel::Linear}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, CraftedModel,
    ::testing::Values(
        Crafted{"in_range", [](core::Model& m) { m.trees = {branch_on(core::Split::Axis{3, 0.0, true})}; }, ""},
        Crafted{"axis_feature", [](core::Model& m) { m.trees = {branch_on(core::Split::Axis{4, 0.0, true})}; },
                "tree 0 has a split on feature 4 but the model has 4 features"},
        Crafted{"diagonal_y", [](core::Model& m) {
                    // Tree 0 is a plain leaf, so the message names tree 1; the bad index is the
                    // diagonal split's second feature, 9.
                    m.trees = {core::Tree{leaf()}, branch_on(core::Split::Diagonal2D{0, 9, 1.0, 1.0, 0.0, true})};
                }, "tree 1 has a split on feature 9 but the model has 4 features"},
        Crafted{"gaussian_x", [](core::Model& m) { m.trees = {branch_on(core::Split::Gaussian2D{5, 0, 0, 0, 1, true})}; },
                "tree 0 has a split on feature 5 but the model has 4 features"},
        Crafted{"periodic", [](core::Model& m) { m.trees = {branch_on(core::Split::PeriodicInterval{4, 7, 1, 2, true})}; },
                "tree 0 has a split on feature 4 but the model has 4 features"},
        Crafted{"category_column", [](core::Model& m) { m.trees = {branch_on(core::Split::SparseSetContainsAny{4, {1}, true})}; },
                "tree 0 has a split on feature 4 but the model has 4 features"},
        Crafted{"sparse_set_column", [](core::Model& m) { m.trees = {branch_on(core::Split::SparseListContainsAny{2, {1}, true})}; },
                "tree 0 has a split on sparse-set feature 2 but the model has 2 sparse-set features"},
        Crafted{"sparse_without_schema", [](core::Model& m) {
                    // With no schema there is no sparse-set count to check against, so sparse-set
                    // index 7 is accepted.
                    m.feature_schema.reset();
                    m.trees = {branch_on(core::Split::SparseListContainsAny{7, {1}, true})};
                }, ""},
        Crafted{"fuzzy_chain_base", [](core::Model& m) { m.trees = {branch_on(fuzzy(fuzzy(core::Split::Axis{8, 0.0, true})))}; },
                "tree 0 has a split on feature 8 but the model has 4 features"},
        Crafted{"deep_subtree", [](core::Model& m) {
                    core::Tree tree = testing::deep_axis_tree(300);
                    // Follows right children down a 300-level tree to its last node and turns that
                    // node into a branch on feature 6, so the check must reach the bottom of a
                    // deep tree.
                    auto* node = &tree.root;
                    while (auto* branch = node->get_if<core::Node::Branch>()) node = branch->right.get();
                    *node = core::Node::Branch{core::Split::Axis{6, 0.0, false}, leaf(), leaf(), 0.0, 1.0};
                    m.trees = {std::move(tree)};
                }, "tree 0 has a split on feature 6 but the model has 4 features"},
        Crafted{"linear_leaf_feature", [](core::Model& m) {
                    // A linear leaf over feature index 4, one past the dense range.
                    m.trees = {core::Tree{core::Node::LinearLeaf{core::LinearLeafModel{0.0, {1.0}, {4}}, 1.0, 0.0}}};
                }, "tree 0 has a linear leaf on feature 4 but the model has 4 features"},
        Crafted{"linear_leaf_lengths", [](core::Model& m) {
                    // Two coefficients but only one feature index: the two lengths must agree.
                    m.trees = {core::Tree{core::Node::LinearLeaf{core::LinearLeafModel{0.0, {1.0, 2.0}, {0}}, 1.0, 0.0}}};
                }, "tree 0 has a linear leaf with 2 coefficients for 1 features"},
        Crafted{"schema_lengths", [](core::Model& m) { m.feature_schema->names.pop_back(); },
                "feature_schema names length 5 does not match kinds length 6"},
        Crafted{"schema_sparse_in_dense_part", [](core::Model& m) { m.feature_schema->kinds[1] = core::FeatureKind::sparse_set(); },
                "feature_schema entry 1 is sparse_set but the model has 4 dense features"},
        Crafted{"schema_too_short", [](core::Model& m) {
                    // The schema needs at least one entry per dense feature, and 3 is short of 4.
                    m.feature_schema->names.resize(3);
                    m.feature_schema->kinds.resize(3);
                }, "feature_schema has 3 entries but the model has 4 features"},
        Crafted{"config_linear_features", [](core::Model& m) {
                    m.training_config.emplace();
                    // Linear leaf features are bounded by the 4 dense features, so 0 passes and 4
                    // fails.
                    m.training_config->linear_leaf_features = {0, 4};
                }, "training_config.linear_leaf_features holds feature index 4 but the model has 4 features"},
        Crafted{"config_interactions", [](core::Model& m) {
                    m.training_config.emplace();
                    // Interaction constraints are bounded by all 6 schema features, dense and
                    // sparse, so 5 passes and 6 fails, unlike the dense bound in the previous
                    // case.
                    m.training_config->interaction_constraints = {{0, 5}, {6}};
                }, "training_config.interaction_constraints holds feature index 6 but the model has 6 features"},
        Crafted{"graph_indptr_decreasing", [](core::Model& m) {
                    m.training_config.emplace();
                    // Node count 3 with indptr 0, 2, 1, 2: the step from 2 down to 1 breaks the
                    // order.
                    m.training_config->graph_leaf_smoothing =
                        core::GraphLeafSmoothing{core::CsrGraph{3, {0, 2, 1, 2}, {1, 2}, {1.0, 1.0}}, 0.5, 1};
                }, "training_config.graph_leaf_smoothing.graph: CSR indptr must be non-decreasing"},
        Crafted{"graph_index_out_of_range", [](core::Model& m) {
                    m.training_config.emplace();
                    // With two nodes the valid edge targets are 0 and 1, so target 2 is out of
                    // range.
                    m.training_config->graph_split_regularization =
                        core::GraphSplitRegularization{core::CsrGraph{2, {0, 1, 2}, {1, 2}, {1.0, 1.0}}, 0.5};
                }, "training_config.graph_split_regularization.graph: CSR edge index out of node range"},
        Crafted{"graph_indptr_length", [](core::Model& m) {
                    m.training_config.emplace();
                    // Three nodes need an indptr of length 4; this one has length 2.
                    m.training_config->graph_split_regularization =
                        core::GraphSplitRegularization{core::CsrGraph{3, {0, 0}, {}, {}}, 0.5};
                }, "training_config.graph_split_regularization.graph: CSR indptr length must equal node_count + 1"},
        Crafted{"graph_edge_count", [](core::Model& m) {
                    m.training_config.emplace();
                    // indptr ends at 3, but only 2 edges are listed.
                    m.training_config->graph_leaf_smoothing =
                        core::GraphLeafSmoothing{core::CsrGraph{2, {0, 1, 3}, {1, 0}, {1.0, 1.0}}, 0.5, 1};
                }, "training_config.graph_leaf_smoothing.graph: CSR indptr must start at 0 and end at edge count"},
        Crafted{"graph_weights_length", [](core::Model& m) {
                    m.training_config.emplace();
                    // Two edge indices but only one weight.
                    m.training_config->graph_leaf_smoothing =
                        core::GraphLeafSmoothing{core::CsrGraph{2, {0, 1, 2}, {1, 0}, {1.0}}, 0.5, 1};
                }, "training_config.graph_leaf_smoothing.graph: CSR indices and weights must have the same length"},
        // The writers put null for these and the readers take null back as NaN: such a model
        // would load and then predict NaN for every row.
        Crafted{"init_prediction_nan", [](core::Model& m) { m.init_prediction = nan; }, "init_prediction must be finite"},
        Crafted{"learning_rate_infinite", [](core::Model& m) { m.learning_rate = -inf; }, "learning_rate must be finite"},
        Crafted{"leaf_value_nan", [](core::Model& m) { m.trees = {core::Tree{leaf()}, with_leaf_value(nan)}; },
                "tree 1 has a leaf with a non-finite value"},
        Crafted{"linear_leaf_coefficient", [](core::Model& m) {
                    // The second coefficient is infinite.
                    m.trees = {core::Tree{core::Node::LinearLeaf{core::LinearLeafModel{0.0, {1.0, inf}, {0, 1}}, 1.0, 0.0}}};
                }, "tree 0 has a linear leaf with a non-finite intercept or coefficient"},
        Crafted{"linear_leaf_intercept", [](core::Model& m) {
                    // A NaN intercept with no coefficients at all.
                    m.trees = {core::Tree{core::Node::LinearLeaf{core::LinearLeafModel{nan, {}, {}}, 1.0, 0.0}}};
                }, "tree 0 has a linear leaf with a non-finite intercept or coefficient"},
        // Finite values whose product leaves the float range would predict -inf for every row.
        Crafted{"extreme_but_finite", [](core::Model& m) {
                    // The largest double times its own negation overflows to -inf, even though
                    // every stored number is finite.
                    m.learning_rate = std::numeric_limits<double>::max();
                    m.trees = {with_leaf_value(-std::numeric_limits<double>::max())};
                }, "the prediction can leave the float range: its start value plus learning_rate times the largest "
                   "leaf of every tree is not finite"},
        Crafted{"extreme_but_bounded", [](core::Model& m) {
                    // Bounded: even adding magnitudes, 1e307 + 1e154 × 1e153 + 1e154 × 1e153 =
                    // 3e307, below the largest double of about 1.8e308, so this model is accepted.
                    m.learning_rate = 1e154;
                    m.init_prediction = -1e307;
                    m.trees = {with_leaf_value(-1e153), with_leaf_value(1e153)};
                }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Three classes under the multiclass objective, three start margins and one round of three trees,
// which the validator must accept before any damage.
TEST(CraftedClassifier, OutputCountsMustAgree) {
    core::ClassifierModel model;
    model.objective = core::ClassificationObjective::MulticlassLogLoss;
    model.class_values = {0.0, 1.0, 2.0};
    model.init_margins = {0.0, 0.0, 0.0};
    model.feature_count = 2;
    model.trees = {{core::Tree{leaf()}, core::Tree{leaf()}, core::Tree{leaf()}}};
    EXPECT_NO_THROW(validate_classifier_model(model));
    // Each pair is one damage and the detail it must produce.
    const std::vector<std::pair<std::function<void(core::ClassifierModel&)>, std::string>> damages = {
        {[](core::ClassifierModel& m) { m.init_margins.pop_back(); }, "init_margins has 2 entries but the classifier has 3 outputs"},
        {[](core::ClassifierModel& m) { m.trees[0].pop_back(); }, "round 0 has 2 trees but the classifier has 3 outputs"},
        {[](core::ClassifierModel& m) {
             // Switching to binary while keeping 3 class_values is refused, even with one margin
             // and one tree per round.
             m.objective = core::ClassificationObjective::BinaryLogLoss;
             m.init_margins = {0.0};
             m.trees = {{core::Tree{leaf()}}};
         },
         "a binary classifier needs 2 class_values, found 3"},
        {[](core::ClassifierModel& m) { m.trees[0][2] = branch_on(core::Split::Axis{2, 0.0, true}); },
         "tree 2 of round 0 has a split on feature 2 but the model has 2 features"},
        {[](core::ClassifierModel& m) { m.init_margins[1] = nan; }, "init_margins must be finite"},
        {[](core::ClassifierModel& m) { m.learning_rate = inf; }, "learning_rate must be finite"},
        {[](core::ClassifierModel& m) { m.class_values[2] = nan; }, "class_values must be finite"},
        {[](core::ClassifierModel& m) { m.trees[0][1] = with_leaf_value(-inf); },
         "tree 1 of round 0 has a leaf with a non-finite value"},
    };
    for (const auto& [damage, detail] : damages) {
        // A fresh copy per damage, so each case breaks exactly one rule.
        core::ClassifierModel damaged = model;
        damage(damaged);
        try {
            // Called directly, without a file; only the detail is compared here.
            validate_classifier_model(damaged);
            ADD_FAILURE() << detail;
        } catch (const core::CoreError& error) {
            EXPECT_EQ(error.detail(), "invalid model: " + detail);
        }
    }
}

TEST(CraftedRanker, NonFiniteValuesAreRefused) {
    core::RankerModel model;
    model.feature_count = 1;
    // One feature and one tree whose leaves are 1.0 and 2.0.
    model.trees = {with_leaf_value(2.0)};
    EXPECT_NO_THROW(validate_ranker_model(model));
    const std::vector<std::pair<std::function<void(core::RankerModel&)>, std::string>> damages = {
        {[](core::RankerModel& m) { m.init_score = nan; }, "init_score must be finite"},
        {[](core::RankerModel& m) { m.learning_rate = nan; }, "learning_rate must be finite"},
        {[](core::RankerModel& m) { m.trees.push_back(with_leaf_value(inf)); }, "tree 1 has a leaf with a non-finite value"},
    };
    ScratchFolder folder;
    const auto path = folder.path("ranker.json");
    for (const auto& [damage, detail] : damages) {
        core::RankerModel damaged = model;
        damage(damaged);
        // The ranker writer writes these non-finite values out, and only the loader refuses them;
        // each case overwrites the same path.
        write_ranker_model_file(damaged, path.string());
        try {
            load_ranker_model_file(path.string());
            ADD_FAILURE() << detail;
        } catch (const core::CoreError& error) {
            EXPECT_EQ(error.kind(), core::CoreError::Kind::Serialization);
            EXPECT_EQ(error.detail(), "invalid model: " + detail);
        }
    }
}

TEST(CraftedRanker, SplitIndicesAreChecked) {
    core::RankerModel model;
    model.feature_count = 1;
    // Axis feature 1 in a one-feature ranker.
    model.trees = {branch_on(core::Split::Axis{1, 0.0, true})};
    ScratchFolder folder;
    const auto path = folder.path("ranker.json");
    write_ranker_model_file(model, path.string());
    EXPECT_THROW(load_ranker_model_file(path.string()), core::CoreError);
}

// A save that fails must leave the model file that was there before.
struct FailedSave {
    const char* name;
    std::function<std::size_t(std::size_t)> fail_after;  // from the new document's size; 0: none
    // The target path is an existing folder instead of a file.
    bool target_is_folder;
    // The target's parent folders do not exist.
    bool folder_missing;
    // The error kind the failed save must report.
    core::CoreError::Kind kind;
};

class ModelSaveFailure : public ::testing::TestWithParam<FailedSave> {};

TEST_P(ModelSaveFailure, LeavesTheOldFileUnchanged) {
    const FailedSave& c = GetParam();
    ScratchFolder folder;
    auto path = folder.path("model.json");
    // Three levels of missing folders below the scratch root.
    if (c.folder_missing) path = folder.path("no/such/folder/model.json");
    const core::Model old_model = minimal_model();
    if (c.target_is_folder) {
        // A folder named model.json stands where the file would go.
        std::filesystem::create_directory(path);
    } else if (!c.folder_missing) {
        write_model_file(old_model, path.string());
    }
    // No earlier file exists in the folder cases, so there is nothing to compare.
    const std::string before = c.target_is_folder || c.folder_missing ? "" : testing::read_file(path);
    std::mt19937_64 rng(4);
    const core::Model new_model = testing::full_model(rng, testing::RandomTreeOptions{}, 20);
    // The indented text has the same bytes as the file writer's output, so fail_after counts into
    // the real write.
    const std::size_t size = model_to_json_text(new_model, json::Style::Indented).size();
    // The hook is process-wide. It is set back to 0 on both paths before any assertion that could
    // end the test, so later saves are not affected.
    set_atomic_file_failure_after_for_testing(c.fail_after(size));
    try {
        write_model_file(new_model, path.string());
        set_atomic_file_failure_after_for_testing(0);
        FAIL() << "the save reported success";
    } catch (const core::CoreError& error) {
        set_atomic_file_failure_after_for_testing(0);
        EXPECT_EQ(error.kind(), c.kind) << error.what();
    }
    if (c.target_is_folder) {
        // The folder must still exist and still be a folder.
        EXPECT_TRUE(std::filesystem::is_directory(path));
    } else if (!c.folder_missing) {
        EXPECT_EQ(testing::read_file(path), before);
        // The earlier file must be byte-identical and still load to the old model.
        EXPECT_EQ(load_model_file(path.string()), old_model);
    }
    std::size_t entries = 0;
    // Counts what is left in the scratch root: only model.json, as a file or folder, in the first
    // three cases, and nothing when the folders were missing.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.root())) ++entries;
    EXPECT_EQ(entries, c.folder_missing ? 0u : 1u) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelSaveFailure,
    ::testing::Values(FailedSave{"midway", [](std::size_t size) { return size / 2; }, false, false,
                                 core::CoreError::Kind::Serialization},
                      FailedSave{"final_flush", [](std::size_t size) { return size - 1; }, false, false,
                                 core::CoreError::Kind::Serialization},
                      FailedSave{"target_is_folder", [](std::size_t) { return std::size_t{0}; }, true, false,
                                 core::CoreError::Kind::Io},
                      FailedSave{"folder_missing", [](std::size_t) { return std::size_t{0}; }, false, true,
                                 core::CoreError::Kind::Io}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelSave, ReplacesAnExistingFileWhole) {
    ScratchFolder folder;
    const auto path = folder.path("model.json");
    // 100005 bytes of stale content, far longer than the new document.
    write_file(path, std::string(100000, ' ') + "stale");
    write_model_file(minimal_model(), path.string());
    // Loading back shows that no tail of the longer old file remains after the new text.
    EXPECT_EQ(load_model_file(path.string()), minimal_model());
}

TEST(ModelLoad, MissingFileIsAnIoError) {
    ScratchFolder folder;
    try {
        load_model_file(folder.path("absent.json").string());
        FAIL();
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::CoreError::Kind::Io);
        // rfind with position 0 can only match at the start, so this is a prefix test on what().
        EXPECT_EQ(std::string(error.what()).rfind("model IO error: No such file or directory", 0), 0u) << error.what();
    }
}

}  // namespace
}  // namespace ferrolinde::codec
