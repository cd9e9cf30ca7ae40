#pragma once

// The two input forms of the boosting estimators turned into one FeatureMatrix: Python row lists
// with list-form sparse-set columns, and a float64 array with offset-form sparse-set columns. Both
// check in a fixed order and run with the interpreter lock held, before the compute section.

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "core/data/matrix.hpp"
#include "py/kit/numpy.hpp"

namespace ferrolinde::py::boosting {

using Rows = std::vector<std::vector<double>>;
// One entry per sparse-set feature; per row the list of category ids.
using SparseSetLists = std::vector<std::vector<std::vector<std::uint64_t>>>;
// One entry per sparse-set feature: offsets (rows + 1) or the concatenated ids.
using SparseColumns = std::vector<std::vector<std::uint64_t>>;

core::FeatureMatrix dense_dataset_from_rows(const Rows& x, const std::optional<SparseSetLists>& sparse_sets,
                                            const std::optional<std::string>& feature_schema_json);

// How an array matrix holds a C-ordered x: a copy, or the array's own buffer (the caller then
// keeps the array view alive, unchanged, for as long as the matrix is used).
enum class ArrayStorage { Copy, InPlace };

core::FeatureMatrix array_dataset_from_parts(const kit::ArrayView& x, const std::optional<SparseColumns>& sparse_offsets,
                                             const std::optional<SparseColumns>& sparse_ids,
                                             const std::optional<std::string>& feature_schema_json,
                                             ArrayStorage storage = ArrayStorage::Copy);

// Argument converters: a float64 array of exactly two (one) dimensions, else TypeError.
kit::ArrayView f64_matrix(kit::Borrowed object);
kit::ArrayView f64_vector(kit::Borrowed object);

// A one-dimensional float64 array copied; TypeError "The given array is not contiguous" otherwise.
std::vector<double> contiguous_values(const kit::ArrayView& array);
// The same values read in place (the view must outlive the span).
std::span<const double> contiguous_span(const kit::ArrayView& array);

}  // namespace ferrolinde::py::boosting
