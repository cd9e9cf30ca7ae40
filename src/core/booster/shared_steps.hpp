#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace ferrolinde::core {

class FeatureMatrix;
struct FeatureSchema;
struct CategoricalColumnEncoder;

// Small pure steps that the tree builder and the categorical encoder share with the boosting
// code. None of them fails.

// Positions in [start, end) that have a kind in the schema and whose kind is Spatial, ascending.
std::vector<std::size_t> split_candidate_thresholds(const FeatureSchema& schema, std::size_t start,
                                                    std::size_t end);

// Positions in [start, end) for which the matrix has no schema, the position is beyond the
// schema's kinds, or the kind is Numeric or Spatial, ascending. The fallback choice of coordinate
// features when a schema marks none as Spatial.
std::vector<std::size_t> split_candidate_scores(const FeatureMatrix& matrix, std::size_t start, std::size_t end);

// Ordinal encoding of one column's texts in row order: the mapping's value, or -1.0 for a text
// outside the mapping.
std::vector<double> categorical_encoded_columns(const CategoricalColumnEncoder& column,
                                                std::span<const std::string> texts);

// Target-mean encoding of one column's texts in row order: the mapping's value, or the column's
// unknown_value for a text outside the mapping.
std::vector<double> categorical_encoded_names(const CategoricalColumnEncoder& column,
                                              std::span<const std::string> texts);

}  // namespace ferrolinde::core
