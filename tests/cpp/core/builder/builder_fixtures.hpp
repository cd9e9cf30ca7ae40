/*
 * Fixtures shared by the builder tests. They provide a seeded random data set with computed
 * targets and unit weights, a configuration set from a splitter list, a depth, a leaf size and
 * zero min gain, and tree growth that prepares split caches first. They also provide row
 * prediction, running work on a pool of fixed size, and checked access to the root branch.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <random>
#include <vector>

#include "base/parallel.hpp"
#include "core/booster/config.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/builder/builder.hpp"
#include "core/tree/node.hpp"

namespace ferrolinde::core::testing {

// A data set with its targets and unit weights.
struct Dataset {
    FeatureMatrix matrix;
    std::vector<double> targets;
    std::vector<double> weights;
};

// Uniform features in [low, high) from a fixed seed; targets from `target(row values)`.
inline Dataset make_dataset(std::size_t rows, std::size_t cols, double low, double high,
                            const std::function<double(std::span<const double>)>& target,
                            std::uint64_t seed = 7) {
    // A fixed seed gives the same matrix on every call, so fits on different pools or
    // configurations see identical data.
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> uniform(low, high);
    std::vector<double> values(rows * cols);
    // Values are drawn in row-major order, one row's columns after another.
    for (double& value : values) value = uniform(engine);
    FeatureMatrix matrix(rows, cols, values);
    std::vector<double> targets(rows);
    for (std::size_t row = 0; row < rows; ++row) targets[row] = target(matrix.row(row));
    return Dataset{std::move(matrix), std::move(targets), std::vector<double>(rows, 1.0)};
}

// A configuration with no size or gain limits beyond what a test sets.
inline BoosterConfig config_with(std::vector<SplitterKind> splitters, std::uint64_t max_depth = 1,
                                 std::uint64_t min_samples_leaf = 1) {
    BoosterConfig config;
    config.splitters = std::move(splitters);
    config.max_depth = max_depth;
    config.min_samples_leaf = min_samples_leaf;
    // A min gain of zero lets any split whose gain is not negative through, unless a test raises
    // it.
    config.min_gain = 0.0;
    return config;
}

inline Tree grow(const BoosterConfig& config, const Dataset& data) {
    // Caches are built from the configuration's splitter list on every call, so changing the
    // splitters between grows takes effect.
    const SplitCaches caches = prepare_split_caches(data.matrix, config.splitters);
    return fit_tree(config, data.matrix, data.targets, data.weights, caches);
}

inline double predict(const Tree& tree, const FeatureMatrix& matrix, std::size_t row) {
    return tree.root.predict_matrix_row(matrix, row);
}

// Runs `work` on a pool of exactly `threads` workers.
template <class Work>
auto on_pool(std::size_t threads, Work work) {
    base::WorkerPool pool(threads);
    std::optional<decltype(work())> result;
    pool.run([&] { result.emplace(work()); });
    // Moves the result out of the optional. This relies on run having executed the task.
    return std::move(*result);
}

inline const Node::Branch& root_branch(const Tree& tree) {
    const auto* branch = tree.root.get_if<Node::Branch>();
    // Throws so that a test reading the gain or split of a tree that stayed a single leaf fails
    // clearly.
    if (branch == nullptr) throw std::runtime_error("tree root is not a branch");
    return *branch;
}

}  // namespace ferrolinde::core::testing
