/*
 * Evaluates a tree for one row through a single template over three row accessors: a dense slice,
 * a FeatureMatrix row and an ArrayInput row. evaluate recurses from the node: constant leaves
 * return their value, linear leaves evaluate their model on the accessor's dense row, and branches
 * ask the split for left and right weights and blend the children's values. The ArrayInput readers
 * turn out-of-range reads into NaN, an empty span or false instead of failing, which keeps every
 * evaluation path noexcept.
 */
#include "core/tree/node.hpp"

#include "core/tree/row_access.hpp"

namespace ferrolinde::core {

namespace {

using detail::ArrayRowAccess;
using detail::DenseRowAccess;
using detail::MatrixRowAccess;

// Each overload forwards to the Split::branch_weights form that matches the accessor's data, which
// lets evaluate stay one template.
BranchWeights weights_for(const Split& split, const DenseRowAccess& row) noexcept {
    return split.branch_weights(row.row);
}
BranchWeights weights_for(const Split& split, const MatrixRowAccess& row) noexcept {
    return split.branch_weights(*row.matrix, row.index);
}
BranchWeights weights_for(const Split& split, const ArrayRowAccess& row) noexcept {
    return split.branch_weights(*row.input, row.index);
}

template <class Access>
double evaluate(const Node& node, const Access& row) noexcept {
    if (const auto* leaf = node.get_if<Node::Leaf>()) return leaf->value;
    // A linear leaf sees the accessor's whole dense row, which for array and matrix input may be
    // clipped or empty at the data's edge.
    if (const auto* linear = node.get_if<Node::LinearLeaf>()) return linear->model.leaf_value(row.dense_row());
    const auto& branch = std::get<Node::Branch>(node.kind);
    const BranchWeights weights = weights_for(branch.split, row);
    // A child with weight 0 is not evaluated, so a hard split walks exactly one path. A NaN
    // weight counts as non-zero.
    if (weights.left == 0.0) return weights.right * evaluate(*branch.right, row);
    const double left = evaluate(*branch.left, row);
    if (weights.right == 0.0) return weights.left * left;
    // Both weights are non-zero, so the split is soft and the value is a blend. Example: left 0.25
    // with value 4 and right 0.75 with value 8 give 0.75 * 8 + 0.25 * 4 = 7.
    return weights.right * evaluate(*branch.right, row) + weights.left * left;
}

}  // namespace

double ArrayInput::value(std::size_t row, std::size_t feature) const noexcept {
    // A feature at or past cols reads as missing, and so does a row past the end of values.
    if (feature >= cols) return detail::missing_value;
    const std::size_t flat = row * cols + feature;
    if (flat >= values.size()) return detail::missing_value;
    return values[flat];
}

std::span<const double> ArrayInput::row_values(std::size_t row) const noexcept {
    // Example of clipping: with cols 3 and 7 values, row 2 starts at 6 and gets one value, while
    // row 3 starts at 9 and gets an empty span.
    const std::size_t begin = row * cols;
    if (begin >= values.size()) return {};
    return values.subspan(begin, std::min(cols, values.size() - begin));
}

bool ArrayInput::sparse_row(std::size_t column, std::size_t row, std::span<const std::uint64_t>& ids) const noexcept {
    if (column >= sparse_offsets.size() || column >= sparse_ids.size()) return false;
    const auto& offsets = sparse_offsets[column];
    // offsets[row + 1] must exist, so a row needs row + 2 entries; with fewer the column is
    // treated as absent.
    if (offsets.size() < row + 2) return false;
    const auto& all_ids = sparse_ids[column];
    const std::uint64_t begin = offsets[row];
    const std::uint64_t end = offsets[row + 1];
    // Offsets are checked before evaluation; a range outside the ids reads as no ids.
    if (begin > end || end > all_ids.size()) {
        ids = {};
        return true;
    }
    ids = std::span<const std::uint64_t>(all_ids).subspan(static_cast<std::size_t>(begin),
                                                           static_cast<std::size_t>(end - begin));
    return true;
}

double Node::sample_weight_sum() const noexcept {
    // Every alternative of the variant carries a sample_weight_sum field, so one generic lambda
    // covers all three.
    return std::visit([](const auto& node) { return node.sample_weight_sum; }, kind);
}

double Node::predict_dense_row(std::span<const double> row) const noexcept {
    return evaluate(*this, DenseRowAccess{row});
}

double Node::predict_matrix_row(const FeatureMatrix& matrix, std::size_t row) const noexcept {
    return evaluate(*this, MatrixRowAccess{&matrix, row});
}

double Node::predict_array_row(const ArrayInput& input, std::size_t row) const noexcept {
    return evaluate(*this, ArrayRowAccess{&input, row});
}

// Leaves never read sparse sets. Branches stop at the first split, checked top down and then left
// before right, that needs them.
bool Node::requires_sparse_sets() const noexcept {
    const auto* branch = get_if<Node::Branch>();
    if (branch == nullptr) return false;
    if (branch->split.requires_sparse_sets()) return true;
    return branch->left->requires_sparse_sets() || branch->right->requires_sparse_sets();
}

bool trees_require_sparse_sets(std::span<const Tree> trees) noexcept {
    for (const auto& tree : trees) {
        if (tree.root.requires_sparse_sets()) return true;
    }
    return false;
}

}  // namespace ferrolinde::core
