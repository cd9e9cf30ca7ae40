#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/tree/model.hpp"

// Exact path-dependent TreeSHAP over models of hard Axis splits and constant leaves. The
// contribution entry points are members of Model (predict_feature_contributions,
// feature_contribution_base_value); this header adds the building blocks and the export.
namespace ferrolinde::core {

// Cover-weighted expected value of a subtree, with the structural and cover checks; throws
// CoreError::InvalidInput.
double tree_expectation(const Node& node);

// One output row: F contributions followed by the base value. `row` holds the row's dense values.
std::vector<double> row_feature_contributions(const Model& model, std::span<const double> row, double base_value);

}  // namespace ferrolinde::core
