/*
 * Exports the model's trees as flat per-node arrays for SHAP's TreeExplainer. tree_shap_export
 * first refuses non-identity transforms. tree_shap_tree_json then flattens each tree in pre-order
 * into parallel arrays indexed by node id, with leaf values scaled by the learning rate, and wraps
 * them in a JSON object. The flattening checks node kinds only; covers are exported as they stand.
 */
#include "core/explain/tree_shap_export.hpp"

#include <cstdint>
#include <vector>

#include "core/core_error.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

namespace {

constexpr const char* export_structure_message = "TreeSHAP feature export requires axis-aligned splits and constant leaves";

// Every array gets one slot per node, filled in pre-order. Leaves keep -1 children and feature and
// a 0 threshold.
struct TreeArrays {
    std::vector<std::int64_t> children_left;
    std::vector<std::int64_t> children_right;
    std::vector<std::int64_t> children_default;
    std::vector<std::int64_t> features;
    std::vector<double> thresholds;
    std::vector<double> values;
    std::vector<double> node_sample_weight;
};

// Pre-order: a node's id is the array length on entry; left subtree, then right subtree.
void flatten_tree_shap_node(const Node& node, double learning_rate, TreeArrays& arrays) {
    // The node's slots are pushed before its children are visited, which fixes its id; the
    // children's ids are written back once their subtrees are flattened.
    const auto id = arrays.children_left.size();
    arrays.children_left.push_back(-1);
    arrays.children_right.push_back(-1);
    arrays.children_default.push_back(-1);
    arrays.features.push_back(-1);
    arrays.thresholds.push_back(0.0);
    arrays.values.push_back(0.0);
    // A leaf's value slot holds learning_rate x value, while branches keep 0; node_sample_weight
    // is pushed only once the node kind is accepted.
    if (const auto* leaf = node.get_if<Node::Leaf>()) {
        arrays.values[id] = learning_rate * leaf->value;
        arrays.node_sample_weight.push_back(leaf->sample_weight_sum);
        return;
    }
    const auto* branch = node.get_if<Node::Branch>();
    const auto* axis = branch != nullptr ? branch->split.get_if<Split::Axis>() : nullptr;
    if (axis == nullptr) throw_invalid_input(export_structure_message);
    arrays.features[id] = static_cast<std::int64_t>(axis->feature);
    arrays.thresholds[id] = axis->threshold;
    arrays.node_sample_weight.push_back(branch->sample_weight_sum);
    // The left child's id is always id + 1, and the right child's id is the array length after the
    // whole left subtree. Example: a root with two leaves gives children_left [1, -1, -1] and
    // children_right [2, -1, -1].
    const auto left = static_cast<std::int64_t>(arrays.children_left.size());
    flatten_tree_shap_node(*branch->left, learning_rate, arrays);
    const auto right = static_cast<std::int64_t>(arrays.children_left.size());
    flatten_tree_shap_node(*branch->right, learning_rate, arrays);
    arrays.children_left[id] = left;
    arrays.children_right[id] = right;
    // The default child, taken by missing values, follows the split's missing_goes_left.
    arrays.children_default[id] = axis->missing_goes_left ? left : right;
}

// Converts each element to a JSON value, keeping the vector's order.
template <class T>
json::Value array_of(const std::vector<T>& values) {
    json::Value::Array array;
    array.reserve(values.size());
    for (const T& value : values) array.emplace_back(value);
    return json::Value(std::move(array));
}

}  // namespace

json::Value tree_shap_tree_json(const Tree& tree, double learning_rate) {
    TreeArrays arrays;
    flatten_tree_shap_node(tree.root, learning_rate, arrays);
    json::Value::Array values;
    values.reserve(arrays.values.size());
    // Each node's value becomes a one-element array: one output per node.
    for (double value : arrays.values) values.emplace_back(json::Value::Array{json::Value(value)});
    json::Value::Object object;
    object.emplace("children_default", array_of(arrays.children_default));
    object.emplace("children_left", array_of(arrays.children_left));
    object.emplace("children_right", array_of(arrays.children_right));
    object.emplace("features", array_of(arrays.features));
    object.emplace("node_sample_weight", array_of(arrays.node_sample_weight));
    object.emplace("thresholds", array_of(arrays.thresholds));
    object.emplace("values", json::Value(std::move(values)));
    return json::Value(std::move(object));
}

// base_offset is the unscaled init_prediction, while every tree's leaf values already carry the
// learning rate.
json::Value tree_shap_export(const Model& model) {
    if (model.prediction_transform != PredictionTransform::Identity) {
        throw_invalid_input("TreeSHAP export requires an identity prediction transform");
    }
    json::Value::Array trees;
    trees.reserve(model.trees.size());
    for (const auto& tree : model.trees) trees.push_back(tree_shap_tree_json(tree, model.learning_rate));
    json::Value::Object object;
    object.emplace("trees", json::Value(std::move(trees)));
    object.emplace("base_offset", json::Value(model.init_prediction));
    object.emplace("tree_output", json::Value("raw_value"));
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
