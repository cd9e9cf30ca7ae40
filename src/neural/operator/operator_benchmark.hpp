#pragma once

// A self-contained check of the graph neural operator: a smooth synthetic field on a 16-node path
// graph, forecast one step ahead and compared with the next step of a known rule (the operator's
// own blend for its settings), beside a naive baseline that repeats the last field. There is no
// randomness: every call gives the same text.

#include <string>
#include <vector>

#include "neural/operator/graph_neural_operator.hpp"

namespace ferrolinde::neural {

// The true next field per node from the last and previous field rows, the last row diffused and
// the coordinates.
std::vector<double> synthetic_operator_truth(const std::vector<double>& last, const std::vector<double>& previous,
                                             const std::vector<double>& diffused_last, const FieldRows& coordinates);

// Compact JSON: "operator_rmse", "pointwise_mlp_rmse", "improvement", "metadata" (sorted).
std::string neural_operator_synthetic_benchmark();

}  // namespace ferrolinde::neural
