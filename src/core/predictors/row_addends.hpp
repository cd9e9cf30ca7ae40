#pragma once

#include <cstddef>
#include <vector>

namespace ferrolinde::core {

class FeatureMatrix;
struct Model;
struct ClassifierModel;

// The per-row terms that the accelerated predictions sum with one dense-layer dispatch. Each term
// is computed in f64; the classifier's are then narrowed to f32.

// For rows [begin, end): init margins, then for every iteration and every tree of it in order
// learning_rate x the tree's value at the row. Rows in parallel, result in row order.
std::vector<std::vector<float>> classifier_row_addends(const ClassifierModel& model, const FeatureMatrix& x,
                                                       std::size_t begin, std::size_t end);

// For one row: init_prediction, then learning_rate x each tree's value at the row, in model order.
std::vector<double> regressor_row_addends(const Model& model, const FeatureMatrix& x, std::size_t row);

}  // namespace ferrolinde::core
