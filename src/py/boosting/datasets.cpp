/*
 * Turns Python inputs into core::FeatureMatrix values after checking their shapes and values. The
 * inputs are either nested row lists or float64 arrays, with optional per-column sparse id sets
 * and an optional feature-schema JSON text. Both entry paths end in attach, which adds the sparse
 * columns first and then the schema. The array path can read a C-ordered buffer in place instead
 * of copying it. The remaining helpers check array dimensions and contiguity and expose array
 * buffers as spans or copied vectors.
 */
#include "py/boosting/datasets.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "json/error.hpp"
#include "codec/feature_schema_json.hpp"
#include "py/kit/arrays.hpp"
#include "py/kit/exceptions.hpp"

namespace ferrolinde::py::boosting {

namespace {

// No text means no schema. A JSON error from the schema reader becomes a Python ValueError
// prefixed with "invalid feature_schema".
std::optional<core::FeatureSchema> parse_schema(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return codec::read_feature_schema_text(*text);
    } catch (const json::JsonError& error) {
        kit::throw_value_error(fmt::format("invalid feature_schema: {}", error.what()));
    }
}

// The sparse columns are always attached, even when the list is empty; the schema is attached only
// when present.
core::FeatureMatrix attach(core::FeatureMatrix matrix, std::vector<core::SparseSetColumn> columns,
                           std::optional<core::FeatureSchema> schema) {
    // The matrix sorts each row's ids ascending (as unsigned numbers) and drops duplicates.
    matrix = std::move(matrix).with_sparse_sets(std::move(columns));
    if (schema) matrix = std::move(matrix).with_feature_schema(std::move(*schema));
    return matrix;
}

// Raises a TypeError with kit::kNotContiguous for an array that contiguous() rejects.
void require_contiguous(const kit::ArrayView& array) {
    if (!array.contiguous()) kit::throw_type_error(std::string(kit::kNotContiguous));
}

// The dense values in logical row-major order. A C-ordered array is copied in one pass: filling
// a zeroed vector first would touch every page of a large input twice with the GIL held.
std::vector<double> dense_values(const kit::ArrayView& x) {
    // The size check keeps an empty array's data pointer from being read; empty and non-C-ordered
    // arrays go through logical_f64 instead.
    if (x.c_contiguous() && x.size() > 0) {
        const auto* first = static_cast<const double*>(x.data());
        return std::vector<double>(first, first + x.size());
    }
    return kit::logical_f64(x);
}

}  // namespace

core::FeatureMatrix dense_dataset_from_rows(const Rows& x, const std::optional<SparseSetLists>& sparse_sets,
                                            const std::optional<std::string>& feature_schema_json) {
    // Only the first row's width is tested here, before from_rows builds the matrix.
    if (x.empty()) kit::throw_value_error("X must not be empty");
    if (x.front().empty()) kit::throw_value_error("X rows must contain at least one feature");
    // Every value is scanned, so a NaN or an infinity anywhere raises before the matrix is built.
    for (const auto& row : x) {
        for (const double value : row) {
            if (!std::isfinite(value)) kit::throw_value_error("X must contain only finite values");
        }
    }
    core::FeatureMatrix matrix = core::FeatureMatrix::from_rows(x);
    std::vector<core::SparseSetColumn> columns;
    if (sparse_sets) {
        columns.reserve(sparse_sets->size());
        // Each list of id sets becomes one sparse column, holding one set per row.
        for (const auto& column : *sparse_sets) columns.emplace_back(column);
    }
    std::optional<core::FeatureSchema> schema = parse_schema(feature_schema_json);
    return attach(std::move(matrix), std::move(columns), std::move(schema));
}

core::FeatureMatrix array_dataset_from_parts(const kit::ArrayView& x, const std::optional<SparseColumns>& sparse_offsets,
                                             const std::optional<SparseColumns>& sparse_ids,
                                             const std::optional<std::string>& feature_schema_json,
                                             ArrayStorage storage) {
    require_contiguous(x);
    const std::size_t rows = x.shape()[0];
    const std::size_t cols = x.shape()[1];
    // Either memory order reads as the same logical row-major matrix; a C-ordered one is already
    // that matrix and may be read in place.
    core::FeatureMatrix matrix =
        storage == ArrayStorage::InPlace && x.c_contiguous() && x.size() > 0
            ? core::FeatureMatrix::borrowing(rows, cols, {static_cast<const double*>(x.data()), x.size()})
            : core::FeatureMatrix(rows, cols, dense_values(x));

    // Absent offsets or ids count as zero columns, so passing only one of them with columns raises
    // the mismatch error below.
    static const SparseColumns none;
    const SparseColumns& offsets = sparse_offsets ? *sparse_offsets : none;
    const SparseColumns& ids = sparse_ids ? *sparse_ids : none;
    if (offsets.size() != ids.size()) {
        kit::throw_value_error("sparse_offsets and sparse_ids must contain the same number of columns");
    }
    std::vector<core::SparseSetColumn> columns;
    columns.reserve(offsets.size());
    for (std::size_t column = 0; column < offsets.size(); ++column) {
        const auto& column_offsets = offsets[column];
        const auto& column_ids = ids[column];
        // For example, with 2 rows, offsets [0, 2, 3] and ids [5, 7, 9] pass every check and give
        // row 0 the ids {5, 7} and row 1 the id {9}.
        if (column_offsets.size() != rows + 1) {
            kit::throw_value_error(fmt::format("sparse_offsets column {} must have rows + 1 entries", column));
        }
        if (column_offsets.front() != 0) kit::throw_value_error(fmt::format("sparse_offsets column {} must start at 0", column));
        if (column_offsets.back() != column_ids.size()) {
            kit::throw_value_error(
                fmt::format("sparse_offsets column {} final offset must match sparse_ids length", column));
        }
        // Offsets that start at 0, never decrease and end at the ids length keep every slice taken
        // below inside column_ids.
        for (std::size_t row = 0; row < rows; ++row) {
            if (column_offsets[row + 1] < column_offsets[row]) {
                kit::throw_value_error(fmt::format("sparse_offsets column {} must be non-decreasing", column));
            }
        }
        // The ids are copied row by row; attach then sorts and deduplicates them within each row.
        std::vector<std::vector<std::uint64_t>> entries(rows);
        for (std::size_t row = 0; row < rows; ++row) {
            entries[row].assign(column_ids.begin() + static_cast<std::ptrdiff_t>(column_offsets[row]),
                                column_ids.begin() + static_cast<std::ptrdiff_t>(column_offsets[row + 1]));
        }
        columns.emplace_back(std::move(entries));
    }
    std::optional<core::FeatureSchema> schema = parse_schema(feature_schema_json);
    return attach(std::move(matrix), std::move(columns), std::move(schema));
}

kit::ArrayView f64_matrix(kit::Borrowed object) {
    kit::ArrayView view = kit::f64_array(object);
    if (view.ndim() != 2) {
        kit::throw_type_error(fmt::format("expected a two-dimensional float64 array, got {} dimensions", view.ndim()));
    }
    return view;
}

kit::ArrayView f64_vector(kit::Borrowed object) {
    kit::ArrayView view = kit::f64_array(object);
    if (view.ndim() != 1) {
        kit::throw_type_error(fmt::format("expected a one-dimensional float64 array, got {} dimensions", view.ndim()));
    }
    return view;
}

// An empty array yields an empty span without touching its data pointer.
std::span<const double> contiguous_span(const kit::ArrayView& array) {
    require_contiguous(array);
    if (array.size() == 0) return {};
    return std::span<const double>(static_cast<const double*>(array.data()), array.size());
}

// Copies the whole buffer in memory order with memcpy, skipping the call for an empty array.
std::vector<double> contiguous_values(const kit::ArrayView& array) {
    require_contiguous(array);
    std::vector<double> values(array.size());
    if (!values.empty()) std::memcpy(values.data(), array.data(), values.size() * sizeof(double));
    return values;
}

}  // namespace ferrolinde::py::boosting
