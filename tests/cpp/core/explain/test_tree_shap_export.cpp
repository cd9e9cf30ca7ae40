/*
 * Pins the JSON that tree_shap_export produces: a base_offset equal to the initial prediction and,
 * for each tree, parallel arrays indexed by pre-order node id, where leaves have -1 children and
 * feature, and internal nodes have value 0. Leaf values appear multiplied by the learning rate.
 * Models with a prediction transform, linear leaves or fuzzy splits are refused.
 */
#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/explain/tree_shap_export.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

TEST(TreeShapExport, StumpAndLayout) {
    Model model;
    model.init_prediction = 1.5;
    model.learning_rate = 0.5;
    model.feature_count = 3;
    // With false as the Axis third field the default child is the right one (id 2); leaf values 4
    // and -2 appear scaled by 0.5 as 2 and -1, and the leaf-only tree's 3 appears as 1.5.
    model.trees.push_back(Tree{Node::Branch{Split::Axis{2, 0.25, false}, Node::Leaf{4.0, 30, 0}, Node::Leaf{-2.0, 10, 0},
                                            1.0, 40}});
    model.trees.push_back(Tree{Node::Leaf{3.0, 40, 0}});
    EXPECT_EQ(json::to_text(tree_shap_export(model)),
              "{\"base_offset\":1.5,\"tree_output\":\"raw_value\",\"trees\":["
              "{\"children_default\":[2,-1,-1],\"children_left\":[1,-1,-1],\"children_right\":[2,-1,-1],"
              "\"features\":[2,-1,-1],\"node_sample_weight\":[40.0,30.0,10.0],\"thresholds\":[0.25,0.0,0.0],"
              "\"values\":[[0.0],[2.0],[-1.0]]},"
              "{\"children_default\":[-1],\"children_left\":[-1],\"children_right\":[-1],\"features\":[-1],"
              "\"node_sample_weight\":[40.0],\"thresholds\":[0.0],\"values\":[[1.5]]}]}");
}

TEST(TreeShapExport, PreOrderIdsOfADeeperTree) {
    const Node tree = Node::Branch{Split::Axis{0, 0.0, true},
                                   Node::Branch{Split::Axis{1, 1.0, true}, Node::Leaf{1, 1, 0}, Node::Leaf{2, 1, 0}, 0, 2},
                                   Node::Leaf{3, 1, 0}, 0, 3};
    // Pre-order ids: root 0, inner branch 1, its leaves 2 and 3, right leaf 4; with true as the
    // third field the default child matches the left one.
    const json::Value value = tree_shap_tree_json(Tree{tree}, 1.0);
    EXPECT_EQ(json::to_text(value.as_object().at("children_left")), "[1,2,-1,-1,-1]");
    EXPECT_EQ(json::to_text(value.as_object().at("children_right")), "[4,3,-1,-1,-1]");
    EXPECT_EQ(json::to_text(value.as_object().at("children_default")), "[1,2,-1,-1,-1]");
}

TEST(TreeShapExport, Refusals) {
    Model empty;
    // A model without trees still exports, with an empty trees array.
    EXPECT_EQ(json::to_text(tree_shap_export(empty).as_object().at("trees")), "[]");
    Model transformed;
    transformed.prediction_transform = PredictionTransform::Expm1;
    expect_invalid_input([&] { tree_shap_export(transformed); }, "TreeSHAP export requires an identity prediction transform");
    Model linear;
    linear.trees.push_back(Tree{Node::LinearLeaf{LinearLeafModel{}, 1, 0}});
    expect_invalid_input([&] { tree_shap_export(linear); },
                         "TreeSHAP feature export requires axis-aligned splits and constant leaves");
    Model fuzzy;
    fuzzy.trees.push_back(Tree{Node::Branch{Split::Fuzzy{Split::Axis{0, 0, true}, 1.0, FuzzyKernel::Linear},
                                            Node::Leaf{1, 1, 0}, Node::Leaf{2, 1, 0}, 0, 2}});
    expect_invalid_input([&] { tree_shap_export(fuzzy); },
                         "TreeSHAP feature export requires axis-aligned splits and constant leaves");
}

}  // namespace
}  // namespace ferrolinde::core
