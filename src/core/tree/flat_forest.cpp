#include "core/tree/flat_forest.hpp"

#include <cmath>

#include "base/parallel.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

namespace {

constexpr std::size_t row_grain = 512;
// Input of at least this many rows and trees is evaluated tree by tree within row chunks, so
// one tree's entries stay in cache while a whole chunk of rows passes through it.
constexpr std::size_t chunked_min_rows = 10000;
constexpr std::size_t chunked_min_trees = 32;
constexpr std::size_t chunk_rows = 16384;

void transform_all(PredictionTransform transform, std::vector<double>& values) {
    if (transform != PredictionTransform::Expm1) return;
    base::parallel_for(values.size(), 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) values[index] = std::expm1(values[index]);
    });
}

}  // namespace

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
            if (!node.is_leaf && node.feature >= feature_bound) return std::nullopt;
        }
        out.push_back(std::move(nodes));
    }
    return out;
}

std::size_t flat_chunk_rows(std::size_t rows) noexcept {
    // Small inputs still split into enough chunks to keep every worker busy.
    constexpr std::size_t smallest = 256;
    const std::size_t spread = rows / 64;
    return spread < smallest ? smallest : (spread > chunk_rows ? chunk_rows : spread);
}

std::vector<double> FlatForest::predict(std::size_t rows, std::size_t cols, std::span<const double> values) const {
    FL_ENSURE(values.size() >= rows * cols, "flat forest input is shorter than rows x cols");
    for (const auto& tree : trees) {
        FL_ENSURE(!tree.empty(), "flat forest holds an empty tree");
        for (const auto& node : tree) {
            FL_ENSURE(node.is_leaf || (node.feature < cols && node.left < tree.size() && node.right < tree.size()),
                      "flat forest entry out of range for the input");
        }
    }
    std::vector<double> out(rows, init_prediction);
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
        base::parallel_for(rows, chunk_rows, [&](std::size_t begin, std::size_t end) {
            for (const auto& tree : trees) {
                const FlatNode* nodes = tree.data();
                for (std::size_t row = begin; row < end; ++row) {
                    out[row] += learning_rate * flat_tree_value(nodes, values.data() + row * cols);
                }
            }
        });
    }
    transform_all(prediction_transform, out);
    return out;
}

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
        stumps.push_back(Stump{axis->feature, axis->threshold, left->value, right->value, axis->missing_goes_left});
    }
    return stumps;
}

std::vector<double> predict_stumps(const Model& model, std::span<const Stump> stumps, std::size_t rows,
                                   std::size_t cols, std::span<const double> values) {
    std::vector<double> out(rows, model.init_prediction);
    for (const auto& stump : stumps) {
        const double left = stump.left_value * model.learning_rate;
        const double right = stump.right_value * model.learning_rate;
        const auto feature = static_cast<std::size_t>(stump.feature);
        base::parallel_for(rows, 4096, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                const double x = values[row * cols + feature];
                double add;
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
