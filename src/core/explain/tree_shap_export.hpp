#pragma once

#include "core/tree/model.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

// The ensemble in the custom-tree layout of SHAP's TreeExplainer: {"base_offset", "tree_output":
// "raw_value", "trees": [...]}, each tree seven pre-order arrays with leaf values already scaled
// by the learning rate. Only Axis splits and constant leaves; throws CoreError::InvalidInput.
json::Value tree_shap_export(const Model& model);

// One tree object of the export.
json::Value tree_shap_tree_json(const Tree& tree, double learning_rate);

}  // namespace ferrolinde::core
