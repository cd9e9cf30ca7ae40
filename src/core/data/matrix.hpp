#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "core/data/feature_schema.hpp"

namespace ferrolinde::core {

// One sparse-set feature: per matrix row a list of unsigned 64-bit category ids. Inside a
// FeatureMatrix every list is sorted ascending and duplicate-free (normalised at construction),
// so membership tests can bisect.
struct SparseSetColumn {
    std::vector<std::vector<std::uint64_t>> entries;

    SparseSetColumn() = default;
    explicit SparseSetColumn(std::vector<std::vector<std::uint64_t>> rows)
        : entries(std::move(rows)) {}

    std::size_t size() const noexcept { return entries.size(); }

    // The row's ids; empty for a row at or beyond the column's length.
    std::span<const std::uint64_t> row(std::size_t row) const noexcept {
        if (row >= entries.size()) return {};
        return entries[row];
    }

    // True when the row's ids and the query ids share at least one id (false for a row beyond
    // the column).
    bool contains_any(std::size_t row, std::span<const std::uint64_t> query) const noexcept;

    friend bool operator==(const SparseSetColumn&, const SparseSetColumn&) = default;
};

// Dense row-major f64 matrix (rows x cols, all finite), optional sparse-set columns (sparse-set
// column j is feature cols + j) and an optional schema. Built once, read-only afterwards; every
// constructor throws CoreError::InvalidInput with the construction messages.
class FeatureMatrix {
public:
    // Takes the values (row-major, rows * cols entries).
    FeatureMatrix(std::size_t rows, std::size_t cols, std::vector<double> values);
    // Reads the caller's values in place, with the same checks. The caller keeps them alive and
    // unchanged for the life of this matrix and of every matrix moved from it; a copy owns its
    // values. Spares a fit the copy of a large input it only reads.
    static FeatureMatrix borrowing(std::size_t rows, std::size_t cols, std::span<const double> values);

    FeatureMatrix(const FeatureMatrix& other);
    FeatureMatrix& operator=(const FeatureMatrix& other);
    FeatureMatrix(FeatureMatrix&&) noexcept = default;
    FeatureMatrix& operator=(FeatureMatrix&&) noexcept = default;
    ~FeatureMatrix() = default;

    // Rows laid end to end; every row must have the first row's length.
    static FeatureMatrix from_rows(std::span<const std::vector<double>> rows);

    // Replaces the sparse-set columns (normalised: ids sorted ascending, duplicates removed) and
    // re-checks a carried schema against the new shape.
    FeatureMatrix with_sparse_sets(std::vector<SparseSetColumn> columns) &&;
    // Validates the schema, checks it against this matrix and attaches it.
    FeatureMatrix with_feature_schema(FeatureSchema schema) &&;

    // Checks a (validated) schema against dense and sparse-set feature counts.
    static void check_schema(const FeatureSchema& schema, std::size_t dense_count,
                             std::size_t sparse_count);

    // The carried schema, or feature_0.. (Numeric) followed by sparse_set_0.. (SparseSet).
    FeatureSchema schema_or_default() const;

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    std::span<const double> values() const noexcept { return values_; }
    std::span<const SparseSetColumn> sparse_sets() const noexcept { return sparse_sets_; }
    std::size_t sparse_set_count() const noexcept { return sparse_sets_.size(); }
    std::size_t feature_count() const noexcept { return cols_ + sparse_sets_.size(); }
    const std::optional<FeatureSchema>& feature_schema() const noexcept { return feature_schema_; }

    // The dense values of one row (cols entries).
    std::span<const double> row(std::size_t row) const noexcept {
        return values_.subspan(row * cols_, cols_);
    }

    // Dense value of (row, feature). Only the flat index is checked; callers keep
    // row < rows() and feature < cols().
    double value(std::size_t row, std::size_t feature) const {
        const std::size_t index = row * cols_ + feature;
        FL_ENSURE(index < values_.size(), "feature matrix index out of range");
        return values_[index];
    }

private:
    FeatureMatrix() = default;
    void check_shape(std::size_t rows, std::size_t cols, std::span<const double> values);

    // The values: owned_ itself, or the caller's buffer for a borrowing matrix. A move keeps the
    // span valid, because a moved vector keeps its buffer.
    std::vector<double> owned_;
    std::span<const double> values_;
    std::vector<SparseSetColumn> sparse_sets_;
    std::optional<FeatureSchema> feature_schema_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

}  // namespace ferrolinde::core
