#pragma once

// The three forms in which a row reaches a tree (a dense slice, a FeatureMatrix row, a row of
// row-major array input). Evaluation code is written once as templates over these accessors;
// they differ only in how a value is read and what counts as missing.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "core/data/matrix.hpp"
#include "core/tree/node.hpp"
#include "core/tree/split.hpp"

namespace ferrolinde::core::detail {

inline constexpr double missing_value = std::numeric_limits<double>::quiet_NaN();

// True iff two id lists share an id: a merge walk when both are non-decreasing, a pairwise scan
// otherwise.
inline bool id_lists_intersect(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept {
    if (a.empty() || b.empty()) return false;
    if (std::is_sorted(a.begin(), a.end()) && std::is_sorted(b.begin(), b.end())) {
        std::size_t ia = 0;
        std::size_t ib = 0;
        while (ia < a.size() && ib < b.size()) {
            if (a[ia] == b[ib]) return true;
            if (a[ia] < b[ib]) {
                ++ia;
            } else {
                ++ib;
            }
        }
        return false;
    }
    for (std::uint64_t x : a) {
        for (std::uint64_t y : b) {
            if (x == y) return true;
        }
    }
    return false;
}

struct DenseRowAccess {
    std::span<const double> row;

    // NaN stands for a missing value: the caller tests finiteness.
    double dense(std::uint64_t feature) const noexcept {
        return feature < row.size() ? row[feature] : missing_value;
    }
    std::span<const double> dense_row() const noexcept { return row; }
    DenseRowAccess margin_form() const noexcept { return *this; }
    // The dense form has no sparse-set data: the split's missing side decides.
    bool sparse_list_goes_left(const Split::SparseListContainsAny& split) const noexcept {
        return split.missing_goes_left;
    }
};

struct MatrixRowAccess {
    const FeatureMatrix* matrix;
    std::size_t index;

    // Feature indices of a model are below its feature count and inputs are checked to have
    // exactly that many columns; an index beyond the row is treated as missing rather than
    // reading into the next row.
    double dense(std::uint64_t feature) const noexcept {
        if (feature >= matrix->cols()) return missing_value;
        const std::size_t flat = index * matrix->cols() + static_cast<std::size_t>(feature);
        const auto values = matrix->values();
        return flat < values.size() ? values[flat] : missing_value;
    }
    std::span<const double> dense_row() const noexcept {
        if (index >= matrix->rows()) return {};
        return matrix->row(index);
    }
    // Fuzzy margins are taken on the row's dense values.
    DenseRowAccess margin_form() const noexcept { return DenseRowAccess{dense_row()}; }
    bool sparse_list_goes_left(const Split::SparseListContainsAny& split) const noexcept {
        if (split.sparse_feature >= matrix->sparse_set_count()) return false;
        return matrix->sparse_sets()[static_cast<std::size_t>(split.sparse_feature)].contains_any(index, split.ids);
    }
};

struct ArrayRowAccess {
    const ArrayInput* input;
    std::size_t index;

    double dense(std::uint64_t feature) const noexcept { return input->value(index, static_cast<std::size_t>(feature)); }
    std::span<const double> dense_row() const noexcept { return input->row_values(index); }
    ArrayRowAccess margin_form() const noexcept { return *this; }
    bool sparse_list_goes_left(const Split::SparseListContainsAny& split) const noexcept {
        std::span<const std::uint64_t> ids;
        if (!input->sparse_row(static_cast<std::size_t>(split.sparse_feature), index, ids)) return false;
        if (ids.empty()) return false;
        return id_lists_intersect(ids, split.ids);
    }
};

}  // namespace ferrolinde::core::detail
