#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/booster/config.hpp"
#include "core/tree/node.hpp"

namespace ferrolinde::core {

struct Model;

// One entry of a flattened tree (pre-order, root at 0). Evaluated only on finite input, so it
// carries no missing-value flag.
struct FlatNode {
    std::uint64_t feature = 0;
    double threshold = 0.0;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    double value = 0.0;
    bool is_leaf = true;
    friend bool operator==(const FlatNode&, const FlatNode&) = default;
};

// Appends the subtree in pre-order and returns its entry index; nullopt for anything but Axis
// branches and constant leaves (the list then holds a partial tree and must be discarded).
std::optional<std::uint64_t> flatten_node(const Node& node, std::vector<FlatNode>& out);

// Value of one flattened tree at a finite row. `threshold >= x` routes exactly like the tree's
// `x <= threshold` on finite input, a NaN threshold included (both send the row right).
inline double flat_tree_value(const FlatNode* nodes, const double* row) noexcept {
    const FlatNode* node = nodes;
    while (!node->is_leaf) {
        node = nodes + (node->threshold >= row[node->feature] ? node->left : node->right);
    }
    return node->value;
}

// Every tree flattened, in order; absent as soon as one holds anything but Axis branches and
// constant leaves or names a feature at or beyond `feature_bound` (the flat walk reads values
// without bounds checks).
std::optional<std::vector<std::vector<FlatNode>>> flatten_trees(std::span<const Tree> trees,
                                                                std::uint64_t feature_bound);

// A flattened tree laid out to walk several rows in lock step. A leaf routes to itself (its
// threshold is +inf, which every finite value is at most, and its left entry is its own index),
// so every row takes exactly `depth` steps and the walk has no data-dependent exit; the row
// reaches the same leaf as in the plain walk.
struct LockstepTree {
    struct Entry {
        double threshold = 0.0;
        std::uint32_t feature = 0;
        std::uint32_t left = 0;
        std::uint32_t right = 0;
    };
    std::vector<Entry> entries;
    std::vector<double> values;  // per entry: the leaf value (0.0 for a branch)
    std::size_t depth = 0;
};

// Absent for a tree too large for 32-bit entry indices.
std::optional<LockstepTree> lockstep_tree(std::span<const FlatNode> nodes);
// flatten_trees, then each tree in lock-step form; absent when either is.
std::optional<std::vector<LockstepTree>> lockstep_trees(std::span<const Tree> trees, std::uint64_t feature_bound);
// out[row - begin] = the tree's value at row `row` of finite row-major `values`.
void lockstep_values(const LockstepTree& tree, const double* values, std::size_t cols, std::size_t begin,
                     std::size_t end, double* out) noexcept;

// Below this many rows, a prediction that was not handed a compiled form walks the trees as they
// are: flattening them would cost more than it saves.
inline constexpr std::size_t lockstep_min_rows = 2048;

// Rows per chunk of the tree-major flat evaluations: each worker passes its whole chunk of rows
// through one tree before the next, so the tree stays in cache. Every (row, output) cell still
// receives its trees in model order, so the chunking never changes a result.
std::size_t flat_chunk_rows(std::size_t rows) noexcept;

struct FlatForest {
    std::vector<std::vector<FlatNode>> trees;
    double init_prediction = 0.0;
    double learning_rate = 0.0;
    PredictionTransform prediction_transform = PredictionTransform::Identity;

    // Set by `seal`: every entry's child indices were checked, and no branch reads a feature at or
    // beyond `feature_bound`. A sealed forest checks only the input width on each call, which for a
    // one-row prediction costs as much as the trees themselves.
    bool sealed = false;
    std::size_t feature_bound = 0;

    // Checks the structure once (an internal fault when it is broken) and records the bound.
    void seal();

    // Predicts checked, finite row-major input (cols >= every feature index).
    std::vector<double> predict(std::size_t rows, std::size_t cols, std::span<const double> values) const;

    // Whether `predict` on `rows` rows of `cols` values, with the input check before it
    // (validate_prediction_arrays), does all its work as one chunk on the calling thread. No pool
    // worker would join such a call, so a caller may run it without entering a pool at all: for a
    // few rows the pool's entry costs more than the trees.
    static bool runs_in_one_chunk(std::size_t rows, std::size_t cols) noexcept;

    friend bool operator==(const FlatForest&, const FlatForest&) = default;
};

// A tree whose root is an Axis branch over two constant leaves.
struct Stump {
    std::uint64_t feature = 0;
    double threshold = 0.0;
    double left_value = 0.0;
    double right_value = 0.0;
    bool missing_goes_left = true;
    friend bool operator==(const Stump&, const Stump&) = default;
};

// Absent as soon as one tree is not a stump; empty for no trees.
std::optional<std::vector<Stump>> compile_stumps(std::span<const Tree> trees);
std::vector<double> predict_stumps(const Model& model, std::span<const Stump> stumps, std::size_t rows,
                                   std::size_t cols, std::span<const double> values);

}  // namespace ferrolinde::core
