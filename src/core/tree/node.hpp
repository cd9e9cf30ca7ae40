#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/tree/box.hpp"
#include "core/tree/linear_leaf.hpp"
#include "core/tree/split.hpp"

namespace ferrolinde::core {

class FeatureMatrix;

// Row-major dense prediction input with offset-form sparse-set columns: column j holds the ids
// of row r at sparse_ids[j][sparse_offsets[j][r] .. sparse_offsets[j][r + 1]).
struct ArrayInput {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::span<const double> values;
    std::span<const std::vector<std::uint64_t>> sparse_offsets;
    std::span<const std::vector<std::uint64_t>> sparse_ids;

    // Dense value of (row, feature); NaN (missing) when the index is outside the input.
    double value(std::size_t row, std::size_t feature) const noexcept;
    // The row's dense values, clipped to the input.
    std::span<const double> row_values(std::size_t row) const noexcept;
    // Ids of the row in sparse column j; false when there is no such column.
    bool sparse_row(std::size_t column, std::size_t row, std::span<const std::uint64_t>& ids) const noexcept;
};

// One node of a fitted tree. Values are unscaled; `sample_weight_sum` is the cover (the weight
// of the training rows that reached the node).
struct Node {
    struct Leaf {
        double value = 0.0;
        double sample_weight_sum = 0.0;
        double training_loss = 0.0;
        friend bool operator==(const Leaf&, const Leaf&) = default;
    };
    struct LinearLeaf {
        LinearLeafModel model;
        double sample_weight_sum = 0.0;
        double training_loss = 0.0;
        friend bool operator==(const LinearLeaf&, const LinearLeaf&) = default;
    };
    struct Branch {
        Split split;
        Box<Node> left;
        Box<Node> right;
        double gain = 0.0;
        double sample_weight_sum = 0.0;
        friend bool operator==(const Branch&, const Branch&) = default;
    };

    using Variant = std::variant<Leaf, LinearLeaf, Branch>;
    Variant kind;

    Node() : kind(Leaf{}) {}  // a zero Leaf
    Node(Leaf leaf) : kind(std::move(leaf)) {}          // NOLINT: implicit by design
    Node(LinearLeaf leaf) : kind(std::move(leaf)) {}    // NOLINT
    Node(Branch branch) : kind(std::move(branch)) {}    // NOLINT

    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&kind); }
    template <class T>
    T* get_if() noexcept { return std::get_if<T>(&kind); }
    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(kind); }

    double sample_weight_sum() const noexcept;

    // The node's value for one row. A child with branch weight 0 is not evaluated, so a hard
    // tree costs one root-to-leaf path.
    double predict_dense_row(std::span<const double> row) const noexcept;
    double predict_matrix_row(const FeatureMatrix& matrix, std::size_t row) const noexcept;
    double predict_array_row(const ArrayInput& input, std::size_t row) const noexcept;

    // True when some split of the subtree reads the matrix's sparse-set columns.
    bool requires_sparse_sets() const noexcept;

    friend bool operator==(const Node&, const Node&) = default;
};

struct Tree {
    Node root;
    friend bool operator==(const Tree&, const Tree&) = default;
};

// Whether any tree reads sparse-set columns (stops at the first that does).
bool trees_require_sparse_sets(std::span<const Tree> trees) noexcept;

}  // namespace ferrolinde::core
