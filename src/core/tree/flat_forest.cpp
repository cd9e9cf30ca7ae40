/*
 * Turns trees made only of axis branches and constant leaves into flat pre-order arrays and
 * evaluates them quickly. flatten_node and flatten_trees build the FlatNode lists. lockstep_tree
 * rewrites one list into 32-bit entries in which leaves route to themselves, so lockstep_values
 * can walk eight rows for a fixed number of steps with no data-dependent exit. FlatForest::predict
 * checks the structure, either once through seal or on every call, then sums the
 * learning-rate-scaled tree values, row by row for small inputs or tree by tree within row chunks
 * for large ones, and applies the transform last. compile_stumps and predict_stumps cover forests
 * whose every tree is a single split over two leaves, and send non-finite values by the stump's
 * missing flag.
 */
#include "core/tree/flat_forest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

namespace {

constexpr std::size_t row_grain = 512;
constexpr std::size_t transform_grain = 4096;
// Input of at least this many rows and trees is evaluated tree by tree within row chunks, so
// one tree's entries stay in cache while a whole chunk of rows passes through it.
constexpr std::size_t chunked_min_rows = 10000;
constexpr std::size_t chunked_min_trees = 32;
constexpr std::size_t chunk_rows = 16384;

// Only Expm1 changes values; any other transform leaves the vector as it is.
void transform_all(PredictionTransform transform, std::vector<double>& values) {
    if (transform != PredictionTransform::Expm1) return;
    base::parallel_for(values.size(), transform_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) values[index] = std::expm1(values[index]);
    });
}

}  // namespace

// The entry is reserved before recursing, so this node takes its pre-order index and its left
// subtree starts at index + 1. The placeholder is overwritten once both children are known.
// Example: a root over two leaves yields entry 0 (branch, left 1, right 2), then entries 1 and 2.
std::optional<std::uint64_t> flatten_node(const Node& node, std::vector<FlatNode>& out) {
    const std::uint64_t index = out.size();
    out.push_back(FlatNode{});
    if (const auto* leaf = node.get_if<Node::Leaf>()) {
        out[index].value = leaf->value;
        return index;
    }
    const auto* branch = node.get_if<Node::Branch>();
    if (branch == nullptr) return std::nullopt;
    const auto* axis = branch->split.get_if<Split::Axis>();
    if (axis == nullptr) return std::nullopt;
    const auto left = flatten_node(*branch->left, out);
    if (!left) return std::nullopt;
    const auto right = flatten_node(*branch->right, out);
    if (!right) return std::nullopt;
    // The right index comes back from its own recursive call, so it already counts every entry of
    // the left subtree.
    out[index] = FlatNode{axis->feature, axis->threshold, *left, *right, 0.0, false};
    return index;
}

std::optional<std::vector<std::vector<FlatNode>>> flatten_trees(std::span<const Tree> trees,
                                                                std::uint64_t feature_bound) {
    std::vector<std::vector<FlatNode>> out;
    out.reserve(trees.size());
    for (const auto& tree : trees) {
        std::vector<FlatNode> nodes;
        if (!flatten_node(tree.root, nodes)) return std::nullopt;
        for (const auto& node : nodes) {
            // Leaves are skipped because their feature field keeps its default 0 and is never
            // read.
            if (!node.is_leaf && node.feature >= feature_bound) return std::nullopt;
        }
        out.push_back(std::move(nodes));
    }
    return out;
}

std::optional<LockstepTree> lockstep_tree(std::span<const FlatNode> nodes) {
    // An empty list has no root to start from, and larger lists could not be indexed by the 32-bit
    // Entry fields.
    if (nodes.empty() || nodes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    LockstepTree tree;
    tree.entries.resize(nodes.size());
    tree.values.resize(nodes.size(), 0.0);
    std::vector<std::size_t> depth(nodes.size(), 0);
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        const FlatNode& node = nodes[index];
        auto& entry = tree.entries[index];
        if (node.is_leaf) {
            const auto self = static_cast<std::uint32_t>(index);
            // A finite x always satisfies inf >= x, and left equals right equals self, so a row
            // that reaches a leaf early stays on it for the remaining steps.
            entry = {std::numeric_limits<double>::infinity(), 0, self, self};
            tree.values[index] = node.value;
            // The tree depth is the depth of its deepest leaf, which is the step count of every
            // walk. Example: a root over two leaves has both leaves at depth 1, so every walk
            // takes one step.
            tree.depth = std::max(tree.depth, depth[index]);
            continue;
        }
        // Pre-order: children come after their parent, so their depth is set before they are read.
        if (node.left <= index || node.right <= index || node.left >= nodes.size() || node.right >= nodes.size() ||
            node.feature > std::numeric_limits<std::uint32_t>::max()) {
            // This rejects children that do not come after their parent (the depth propagation and
            // the fixed step count rely on that order), children outside the list, and features
            // that do not fit 32 bits.
            return std::nullopt;
        }
        entry = {node.threshold, static_cast<std::uint32_t>(node.feature), static_cast<std::uint32_t>(node.left),
                 static_cast<std::uint32_t>(node.right)};
        depth[node.left] = depth[index] + 1;
        depth[node.right] = depth[index] + 1;
    }
    return tree;
}

// One failing tree fails the whole call, so the caller gets either every tree or none.
std::optional<std::vector<LockstepTree>> lockstep_trees(std::span<const Tree> trees, std::uint64_t feature_bound) {
    const auto flat = flatten_trees(trees, feature_bound);
    if (!flat) return std::nullopt;
    std::vector<LockstepTree> out;
    out.reserve(flat->size());
    for (const auto& nodes : *flat) {
        auto tree = lockstep_tree(nodes);
        if (!tree) return std::nullopt;
        out.push_back(std::move(*tree));
    }
    return out;
}

namespace {

// One step of one walk, without a branch on the comparison (a mispredicted branch per step
// costs more than the arithmetic).
inline std::uint32_t lockstep_step(const LockstepTree::Entry* entries, std::uint32_t at, const double* row) noexcept {
    const LockstepTree::Entry& entry = entries[at];
    // x <= threshold gives 1. A NaN on either side gives 0, so the row goes right.
    const std::uint32_t goes_left = entry.threshold >= row[entry.feature] ? 1u : 0u;
    // 0u - goes_left is all ones when going left and zero otherwise. Example: left 3, right 5,
    // goes_left 1 gives 5 ^ (6 & ~0u) = 3; goes_left 0 gives 5 ^ 0 = 5.
    return entry.right ^ ((entry.left ^ entry.right) & (0u - goes_left));
}

}  // namespace

// Results are written relative to begin, so out needs end - begin slots.
void lockstep_values(const LockstepTree& tree, const double* values, std::size_t cols, std::size_t begin,
                     std::size_t end, double* out) noexcept {
    // Eight independent walks per step keep several loads in flight instead of one chain.
    const LockstepTree::Entry* entries = tree.entries.data();
    std::size_t row = begin;
    for (; row + 8 <= end; row += 8) {
        const double* x = values + row * cols;
        // Every walk starts at the root, entry 0.
        std::uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
        // Each walk takes exactly depth steps, because rows that reach a leaf sooner stay on it.
        for (std::size_t step = 0; step < tree.depth; ++step) {
            a0 = lockstep_step(entries, a0, x);
            a1 = lockstep_step(entries, a1, x + cols);
            a2 = lockstep_step(entries, a2, x + 2 * cols);
            a3 = lockstep_step(entries, a3, x + 3 * cols);
            a4 = lockstep_step(entries, a4, x + 4 * cols);
            a5 = lockstep_step(entries, a5, x + 5 * cols);
            a6 = lockstep_step(entries, a6, x + 6 * cols);
            a7 = lockstep_step(entries, a7, x + 7 * cols);
        }
        double* o = out + (row - begin);
        o[0] = tree.values[a0];
        o[1] = tree.values[a1];
        o[2] = tree.values[a2];
        o[3] = tree.values[a3];
        o[4] = tree.values[a4];
        o[5] = tree.values[a5];
        o[6] = tree.values[a6];
        o[7] = tree.values[a7];
    }
    // The remaining fewer than eight rows are walked one at a time, with the same step count and
    // the same results.
    for (; row < end; ++row) {
        std::uint32_t at = 0;
        const double* x = values + row * cols;
        for (std::size_t step = 0; step < tree.depth; ++step) at = lockstep_step(entries, at, x);
        out[row - begin] = tree.values[at];
    }
}

// Example: 100000 rows gives 1562 rows per chunk; 10000 rows gives 156, which is raised to 256;
// 2000000 rows gives 31250, which is capped at 16384.
std::size_t flat_chunk_rows(std::size_t rows) noexcept {
    // Small inputs still split into enough chunks to keep every worker busy.
    constexpr std::size_t smallest = 256;
    const std::size_t spread = rows / 64;
    return spread < smallest ? smallest : (spread > chunk_rows ? chunk_rows : spread);
}

// The bound is the largest branch feature plus one, or 0 when there is no branch. Example:
// branches on features 0 and 7 give bound 8, so any input with at least 8 columns passes predict's
// check. Child order is not checked here; the flat walk needs only in-range indices.
void FlatForest::seal() {
    std::size_t bound = 0;
    for (const auto& tree : trees) {
        FL_ENSURE(!tree.empty(), "flat forest holds an empty tree");
        for (const auto& node : tree) {
            if (node.is_leaf) continue;
            FL_ENSURE(node.left < tree.size() && node.right < tree.size(), "flat forest entry out of range for the input");
            bound = std::max<std::size_t>(bound, static_cast<std::size_t>(node.feature) + 1);
        }
    }
    feature_bound = bound;
    sealed = true;
}

bool FlatForest::runs_in_one_chunk(std::size_t rows, std::size_t cols) noexcept {
    // Below row_grain rows the row-by-row path (never the chunked one) runs one chunk, and so does
    // the transform; the input check runs one when the values fit its grain.
    static_assert(row_grain <= chunked_min_rows && row_grain <= transform_grain);
    // The test rows <= grain / cols stands for rows * cols <= grain without forming a product that
    // could overflow; cols == 0 is tested first to avoid dividing by zero.
    return rows <= row_grain && (cols == 0 || rows <= prediction_check_grain / cols);
}

std::vector<double> FlatForest::predict(std::size_t rows, std::size_t cols, std::span<const double> values) const {
    FL_ENSURE(values.size() >= rows * cols, "flat forest input is shorter than rows x cols");
    // A sealed forest has already had its structure checked, so only the input width is compared.
    if (sealed) {
        FL_ENSURE(feature_bound <= cols, "flat forest entry out of range for the input");
    } else {
        // An unsealed forest checks every entry against cols on every call.
        for (const auto& tree : trees) {
            FL_ENSURE(!tree.empty(), "flat forest holds an empty tree");
            for (const auto& node : tree) {
                FL_ENSURE(node.is_leaf || (node.feature < cols && node.left < tree.size() && node.right < tree.size()),
                          "flat forest entry out of range for the input");
            }
        }
    }
    // The chunked path adds onto this starting value, while the row path overwrites each slot with
    // its own sum.
    std::vector<double> out(rows, init_prediction);
    // Both paths add each tree's scaled value, in model order, to init_prediction, so the two give
    // identical sums.
    if (rows < chunked_min_rows || trees.size() < chunked_min_trees) {
        base::parallel_for(rows, row_grain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                const double* x = values.data() + row * cols;
                double sum = init_prediction;
                for (const auto& tree : trees) sum += flat_tree_value(tree.data(), x) * learning_rate;
                out[row] = sum;
            }
        });
    } else {
        // This path uses the fixed chunk_rows, not flat_chunk_rows.
        base::parallel_for(rows, chunk_rows, [&](std::size_t begin, std::size_t end) {
            for (const auto& tree : trees) {
                const FlatNode* nodes = tree.data();
                for (std::size_t row = begin; row < end; ++row) {
                    out[row] += learning_rate * flat_tree_value(nodes, values.data() + row * cols);
                }
            }
        });
    }
    // The transform runs once, after every tree has been added.
    transform_all(prediction_transform, out);
    return out;
}

// A leaf root, a non-axis split, or a child that is not a leaf makes the result absent.
std::optional<std::vector<Stump>> compile_stumps(std::span<const Tree> trees) {
    std::vector<Stump> stumps;
    stumps.reserve(trees.size());
    for (const auto& tree : trees) {
        const auto* branch = tree.root.get_if<Node::Branch>();
        if (branch == nullptr) return std::nullopt;
        const auto* axis = branch->split.get_if<Split::Axis>();
        const auto* left = branch->left->get_if<Node::Leaf>();
        const auto* right = branch->right->get_if<Node::Leaf>();
        if (axis == nullptr || left == nullptr || right == nullptr) return std::nullopt;
        // missing_goes_left is kept, which FlatNode lacks, so stumps can be evaluated on
        // non-finite input.
        stumps.push_back(Stump{axis->feature, axis->threshold, left->value, right->value, axis->missing_goes_left});
    }
    return stumps;
}

std::vector<double> predict_stumps(const Model& model, std::span<const Stump> stumps, std::size_t rows,
                                   std::size_t cols, std::span<const double> values) {
    std::vector<double> out(rows, model.init_prediction);
    for (const auto& stump : stumps) {
        // The learning rate is applied to each leaf value once per stump instead of once per row.
        const double left = stump.left_value * model.learning_rate;
        const double right = stump.right_value * model.learning_rate;
        const auto feature = static_cast<std::size_t>(stump.feature);
        // Stumps run one after another, each in its own parallel pass, so every row receives them
        // in model order.
        base::parallel_for(rows, 4096, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                const double x = values[row * cols + feature];
                double add;
                // NaN and both infinities follow the missing flag; finite values go left when x <=
                // threshold.
                if (!std::isfinite(x)) {
                    add = stump.missing_goes_left ? left : right;
                } else {
                    add = x <= stump.threshold ? left : right;
                }
                out[row] += add;
            }
        });
    }
    transform_all(model.prediction_transform, out);
    return out;
}

}  // namespace ferrolinde::core
