/*
 * Tests tree growth: the depth-zero and minimum-leaf-size stopping rules, the min-gain boundary,
 * branch gain and cover, interaction and monotone constraints, and fast leaf-value fitting against
 * plain fitting and tree evaluation. It also covers identical results across pool sizes for many
 * splitter families, fuzzy wrapping, prediction updates, loss-driven leaf values, linear leaves
 * and graph regularisation. Most tests build data with `make_dataset` and a closed-form target,
 * grow a tree through the fixtures, and then inspect nodes or route rows through them.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder_fixtures.hpp"
#include "core/booster/residuals.hpp"

namespace ferrolinde::core {
namespace {

using testing::config_with;
using testing::Dataset;
using testing::grow;
using testing::make_dataset;
using testing::predict;
using testing::root_branch;

// Jumps from -1 to 2 at x0 = 0.5 and adds 0.5 above x1 = 0.25, giving clear best splits.
double step_target(std::span<const double> x) { return (x[0] > 0.5 ? 2.0 : -1.0) + (x[1] > 0.25 ? 0.5 : 0.0); }

TEST(BuildNode, DepthZeroIsOneLeaf) {
    const Dataset data = make_dataset(50, 2, 0.0, 1.0, step_target);
    const Tree tree = grow(config_with({SplitterKind::axis()}, 0), data);
    const auto* leaf = tree.root.get_if<Node::Leaf>();
    ASSERT_NE(leaf, nullptr);
    // A depth of 0 leaves one leaf whose weight sum is the 50 unit weights.
    EXPECT_DOUBLE_EQ(leaf->sample_weight_sum, 50.0);
}

TEST(BuildNode, NodeNeedsTwiceTheMinimumLeafSize) {
    const Dataset data = make_dataset(10, 1, 0.0, 1.0, [](std::span<const double> x) { return x[0] > 0.5 ? 1.0 : 0.0; });
    // Ten rows split into 5 and 5 when the minimum leaf is 5. A minimum of 6 would need 12 rows,
    // so the root stays a leaf.
    EXPECT_TRUE(grow(config_with({SplitterKind::axis()}, 3, 5), data).root.is<Node::Branch>());
    EXPECT_TRUE(grow(config_with({SplitterKind::axis()}, 3, 6), data).root.is<Node::Leaf>());
}

TEST(BuildNode, GainEqualToMinGainSplits) {
    const Dataset data = make_dataset(60, 2, 0.0, 1.0, step_target);
    BoosterConfig config = config_with({SplitterKind::axis()});
    // The root's own gain is used as the bar. A split whose gain equals min_gain is made, and one
    // ulp higher turns the root into a leaf.
    const double gain = root_branch(grow(config, data)).gain;
    config.min_gain = gain;
    EXPECT_TRUE(grow(config, data).root.is<Node::Branch>());
    config.min_gain = std::nextafter(gain, 1e300);
    EXPECT_TRUE(grow(config, data).root.is<Node::Leaf>());
}

TEST(BuildNode, BranchCarriesGainAndCover) {
    Dataset data = make_dataset(40, 2, 0.0, 1.0, step_target);
    // Weights cycle through 0.5, 1.5 and 2.5, so the cover differs from the row count.
    for (std::size_t row = 0; row < 40; ++row) data.weights[row] = 0.5 + (row % 3);
    for (const SplitterKind& splitter : {SplitterKind::axis(), SplitterKind::axis_histogram(16)}) {
        const Tree tree = grow(config_with({splitter}, 2), data);
        double total = 0.0;
        for (const double weight : data.weights) total += weight;
        // Both the exact splitter and the 16-bin histogram splitter must carry the total weight as
        // root cover.
        EXPECT_NEAR(root_branch(tree).sample_weight_sum, total, 1e-12);
        EXPECT_GT(root_branch(tree).gain, 0.0);
    }
}

// Walks every root-to-leaf path, collecting the features used on it.
void collect_paths(const Node& node, std::vector<std::uint64_t> path, std::vector<std::vector<std::uint64_t>>& out,
                   std::uint64_t cols) {
    // Each leaf records the features on the path to it. The path is passed by value, so the two
    // subtrees never share additions.
    const auto* branch = node.get_if<Node::Branch>();
    if (branch == nullptr) {
        out.push_back(path);
        return;
    }
    // Fuzzy splits are unwrapped to their base split, so wrapped axis splits still count. Split
    // kinds other than axis and diagonal add no features.
    const Split* split = &branch->split;
    while (const auto* fuzzy = split->get_if<Split::Fuzzy>()) split = fuzzy->base.get();
    if (const auto* axis = split->get_if<Split::Axis>()) path.push_back(axis->feature);
    if (const auto* diagonal = split->get_if<Split::Diagonal2D>()) {
        path.push_back(diagonal->x_feature);
        path.push_back(diagonal->y_feature);
    }
    collect_paths(*branch->left, path, out, cols);
    collect_paths(*branch->right, path, out, cols);
}

TEST(Constraints, InteractionGroupsBoundEveryPath) {
    const Dataset data = make_dataset(400, 4, 0.0, 1.0, [](std::span<const double> x) {
        // The x0 * x3 term crosses the two groups, so only the constraint keeps them apart.
        return x[0] * x[3] + (x[2] > 0.5 ? 1.0 : 0.0) + x[1];
    });
    for (const SplitterKind& splitter : {SplitterKind::axis(), SplitterKind::axis_histogram(32)}) {
        BoosterConfig config = config_with({splitter, SplitterKind::diagonal_2d()}, 4, 5);
        config.interaction_constraints = {{0, 1}, {2, 3}};
        std::vector<std::vector<std::uint64_t>> paths;
        collect_paths(grow(config, data).root, {}, paths, 4);
        // More than four leaves ensures the check covers a real tree.
        ASSERT_GT(paths.size(), 4u);
        for (const auto& path : paths) {
            const std::set<std::uint64_t> used(path.begin(), path.end());
            // Each path must use features from group {0, 1} only or from group {2, 3} only. An
            // empty path meets both conditions.
            const bool first = std::all_of(used.begin(), used.end(), [](std::uint64_t f) { return f <= 1; });
            const bool second = std::all_of(used.begin(), used.end(), [](std::uint64_t f) { return f >= 2; });
            EXPECT_TRUE(first || second);
        }
    }
}

TEST(Constraints, MonotonePredictionsNeverDecrease) {
    // Increasing trend in feature 0 with a bump that an unconstrained tree would follow.
    const Dataset data = make_dataset(600, 2, 0.0, 1.0, [](std::span<const double> x) {
        return x[0] + (x[0] > 0.4 && x[0] < 0.6 ? -0.8 : 0.0) + 0.3 * x[1];
    });
    BoosterConfig config = config_with({SplitterKind::axis()}, 5, 5);
    // Feature 0 must be increasing, and 0 leaves feature 1 free.
    config.monotonic_constraints = {1, 0};
    // The histogram family scores monotone candidates through the general evaluation.
    for (const SplitterKind& splitter : {SplitterKind::axis(), SplitterKind::axis_histogram(32)}) {
        config.splitters = {splitter};
        const Tree tree = grow(config, data);
        ASSERT_TRUE(tree.root.is<Node::Branch>());
        // Sweeps feature 0 in steps of 0.005 at the other-feature values 0.05, 0.35, 0.65 and
        // 0.95. Predictions may never fall by more than 1e-12.
        for (double other = 0.05; other < 1.0; other += 0.3) {
            double previous = -1e300;
            for (double value = 0.0; value <= 1.0; value += 0.005) {
                const std::vector<double> row{value, other};
                const double prediction = tree.root.predict_dense_row(row);
                EXPECT_GE(prediction, previous - 1e-12) << value;
                previous = prediction;
            }
        }
    }
    // The same data grown without constraints must dip somewhere, which shows the monotone checks
    // are not passing trivially.
    config.splitters = {SplitterKind::axis()};
    config.monotonic_constraints.clear();
    const Tree free = grow(config, data);
    bool dips = false;
    double previous = -1e300;
    for (double value = 0.0; value <= 1.0; value += 0.005) {
        const std::vector<double> row{value, 0.5};
        const double prediction = free.root.predict_dense_row(row);
        dips = dips || prediction < previous - 1e-9;
        previous = prediction;
    }
    EXPECT_TRUE(dips) << "the data must tempt an unconstrained tree";
}

struct LeafValueCase {
    std::string name;
    std::vector<SplitterKind> splitters;
    std::uint64_t rows;
    std::uint64_t depth;
};

class LeafValues : public ::testing::TestWithParam<LeafValueCase> {};

TEST_P(LeafValues, EqualTreeEvaluationAndTheSameTree) {
    const LeafValueCase& c = GetParam();
    Dataset data = make_dataset(c.rows, 3, -1.0, 1.0, [](std::span<const double> x) {
        return std::sin(3.0 * x[0]) + x[1] * x[2];
    });
    BoosterConfig config = config_with(c.splitters, c.depth, 3);
    config.constant_lambda_l2 = 0.5;
    const SplitCaches caches = prepare_split_caches(data.matrix, config.splitters);
    // Returns the tree along with each row's leaf value. Both must match fit_tree and per-row
    // prediction exactly, not just approximately.
    const TreeWithLeafValues fast = fit_tree_with_leaf_values(config, data.matrix, data.targets, data.weights, caches);
    const Tree plain = fit_tree(config, data.matrix, data.targets, data.weights, caches);
    EXPECT_TRUE(fast.tree == plain);
    ASSERT_EQ(fast.leaf_values.size(), data.matrix.rows());
    for (std::size_t row = 0; row < data.matrix.rows(); ++row) {
        EXPECT_EQ(fast.leaf_values[row], predict(fast.tree, data.matrix, row)) << row;
    }
}

// Covers 64-bin histograms on 3000 rows, 256 bins on 70,000 rows, the exact axis splitter, and
// axis with diagonal splits. Each case name doubles as the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeafValues,
    ::testing::Values(LeafValueCase{"histogram_direct_leaves", {SplitterKind::axis_histogram(64)}, 3000, 4},
                      LeafValueCase{"histogram_large_nodes", {SplitterKind::axis_histogram(256)}, 70000, 3},
                      LeafValueCase{"exact_axis", {SplitterKind::axis()}, 500, 4},
                      LeafValueCase{"mixed_families", {SplitterKind::axis(), SplitterKind::diagonal_2d()}, 300, 3}),
    [](const ::testing::TestParamInfo<LeafValueCase>& info) { return info.param.name; });

struct PoolCase {
    std::string name;
    std::vector<SplitterKind> splitters;
    LossConfig loss;
    std::uint64_t rows;
    std::uint64_t depth;
    bool fuzzy;
};

class ThreadCount : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ThreadCount, TreesAreIdenticalOnOneTwoAndEightWorkers) {
    const PoolCase& c = GetParam();
    // Features span [0, 24), the same 24.0 the periodic cases take. The terms reward a sine split
    // on x0, a sum split on x1 + x2 and both tails of x3.
    const Dataset data = make_dataset(c.rows, 4, 0.0, 24.0, [](std::span<const double> x) {
        return std::sin(x[0] / 3.0) + (x[1] + x[2] > 24.0 ? 1.0 : 0.0) + (x[3] > 20.0 || x[3] < 3.0 ? 2.0 : 0.0);
    });
    BoosterConfig config = config_with(c.splitters, c.depth, 10);
    config.loss = c.loss;
    if (c.fuzzy) {
        config.fuzzy = true;
        config.fuzzy_bandwidth = 0.5;
    }
    const auto fit = [&] {
        // Caches are prepared inside the task, so their preparation also runs on each pool size.
        const SplitCaches caches = prepare_split_caches(data.matrix, config.splitters);
        return fit_tree_with_leaf_values(config, data.matrix, data.targets, data.weights, caches);
    };
    const TreeWithLeafValues one = testing::on_pool(1, fit);
    // The one-worker tree must split, otherwise the equality checks would be trivial.
    ASSERT_TRUE(one.tree.root.is<Node::Branch>());
    for (const std::size_t threads : {2u, 8u}) {
        const TreeWithLeafValues other = testing::on_pool(threads, fit);
        // Exact equality: trees and leaf values must be identical on two and eight workers.
        EXPECT_TRUE(other.tree == one.tree) << threads << " threads";
        EXPECT_TRUE(other.leaf_values == one.leaf_values) << threads << " threads";
    }
}

// Covers 100,000 rows with 512 bins for parallel histogram accumulation, the exact axis splitter,
// all five families under L2, a mix under L1 loss, and fuzzy splits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadCount,
    ::testing::Values(
        PoolCase{"histogram_parallel_accumulation", {SplitterKind::axis_histogram(512)}, LossConfig::L2{}, 100000, 5,
                 false},
        PoolCase{"exact_axis", {SplitterKind::axis()}, LossConfig::L2{}, 5000, 5, false},
        PoolCase{"every_family_l2",
                 {SplitterKind::axis(), SplitterKind::diagonal_2d(), SplitterKind::gaussian_2d(),
                  SplitterKind::periodic(24.0), SplitterKind::sparse_set()},
                 LossConfig::L2{}, 800, 3, false},
        PoolCase{"every_family_general",
                 {SplitterKind::axis_histogram(16), SplitterKind::diagonal_2d(), SplitterKind::periodic(24.0)},
                 LossConfig::L1{}, 300, 2, false},
        PoolCase{"fuzzy", {SplitterKind::axis(), SplitterKind::gaussian_2d()}, LossConfig::L2{}, 300, 3, true}),
    [](const ::testing::TestParamInfo<PoolCase>& info) { return info.param.name; });

TEST(Fuzzy, ExactAxisIsWrappedWhileClosedFormHistogramStaysPlain) {
    const Dataset data = make_dataset(200, 2, 0.0, 1.0, step_target);
    BoosterConfig config = config_with({SplitterKind::axis()});
    config.fuzzy = true;
    config.fuzzy_bandwidth = 0.05;
    // With fuzzy on, the exact axis split is wrapped in Fuzzy, while the 32-bin histogram split
    // stays a plain Axis.
    EXPECT_TRUE(root_branch(grow(config, data)).split.is<Split::Fuzzy>());
    config.splitters = {SplitterKind::axis_histogram(32)};
    EXPECT_TRUE(root_branch(grow(config, data)).split.is<Split::Axis>());
}

TEST(UpdatePredictions, AddsTheScaledTree) {
    const Dataset data = make_dataset(100, 2, 0.0, 1.0, step_target);
    const Tree tree = grow(config_with({SplitterKind::axis()}, 3), data);
    std::vector<double> raw(100, 1.0);
    // Starting from 1, each row gains 0.1 times its tree value, and the result must match exactly.
    add_scaled_predictions(raw, tree_row_values(data.matrix, tree), 0.1);
    for (std::size_t row = 0; row < 100; ++row) {
        EXPECT_EQ(raw[row], predict(tree, data.matrix, row) * 0.1 + 1.0);
    }
}

}  // namespace
}  // namespace ferrolinde::core

namespace ferrolinde::core {
namespace {

// Rows reaching each leaf of a hard tree, by routing every row from the root.
void rows_per_leaf(const Node& node, const FeatureMatrix& matrix, const std::vector<std::size_t>& rows,
                   std::vector<std::pair<const Node*, std::vector<std::size_t>>>& out) {
    // Routes the rows with each split's goes_left, keeping their order, and records the row list
    // each leaf receives.
    const auto* branch = node.get_if<Node::Branch>();
    if (branch == nullptr) {
        out.emplace_back(&node, rows);
        return;
    }
    std::vector<std::size_t> left;
    std::vector<std::size_t> right;
    for (const std::size_t row : rows) (branch->split.goes_left(matrix, row) ? left : right).push_back(row);
    rows_per_leaf(*branch->left, matrix, left, out);
    rows_per_leaf(*branch->right, matrix, right, out);
}

// Sorts the values and returns the first one at which the count reaches level × n. For 5 values at
// level 0.5, the target is 2.5, so it returns the third smallest. For 10 values at level 0.8, it
// returns the eighth.
double plain_quantile(std::vector<double> values, double level) {
    std::sort(values.begin(), values.end());
    const double target = level * static_cast<double>(values.size());
    double running = 0.0;
    for (const double value : values) {
        running += 1.0;
        if (running >= target) return value;
    }
    return values.back();
}

struct LossLeafCase {
    std::string name;
    LossConfig loss;
    double level;
    std::vector<SplitterKind> splitters;
};

class LossLeaves : public ::testing::TestWithParam<LossLeafCase> {};

TEST_P(LossLeaves, LeafValuesAreTheQuantilesOfTheirRows) {
    const LossLeafCase& c = GetParam();
    // Targets combine integer steps in x0, a jump of 30 above x1 = 12, and a remainder term in x2.
    const Dataset data = make_dataset(240, 3, 0.0, 24.0, [](std::span<const double> x) {
        return std::floor(x[0]) + (x[1] > 12.0 ? 30.0 : 0.0) + std::fmod(7.0 * x[2], 5.0);
    });
    BoosterConfig config = config_with(c.splitters, 3, 10);
    config.loss = c.loss;
    const Tree tree = grow(config, data);
    std::vector<std::size_t> all(240);
    for (std::size_t row = 0; row < all.size(); ++row) all[row] = row;
    std::vector<std::pair<const Node*, std::vector<std::size_t>>> leaves;
    rows_per_leaf(tree.root, data.matrix, all, leaves);
    ASSERT_GE(leaves.size(), 4u);
    for (const auto& [leaf, rows] : leaves) {
        // The minimum leaf size of 10 guarantees each leaf at least 10 rows.
        ASSERT_GE(rows.size(), 10u);
        std::vector<double> targets;
        for (const std::size_t row : rows) targets.push_back(data.targets[row]);
        // The weights are all 1, so each leaf value must be exactly the target that plain_quantile
        // picks from its rows.
        EXPECT_EQ(leaf->get_if<Node::Leaf>()->value, plain_quantile(targets, c.level));
    }
}

// Covers the median with the exact axis splitter, the 0.8 quantile with 16-bin histograms, and the
// median across all five families.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossLeaves,
    ::testing::Values(LossLeafCase{"median_exact_axis", LossConfig::L1{}, 0.5, {SplitterKind::axis()}},
                      LossLeafCase{"quantile_threshold_list", LossConfig::Quantile{0.8}, 0.8,
                                   {SplitterKind::axis_histogram(16)}},
                      LossLeafCase{"median_every_family", LossConfig::L1{}, 0.5,
                                   {SplitterKind::axis(), SplitterKind::diagonal_2d(), SplitterKind::gaussian_2d(),
                                    SplitterKind::periodic(24.0), SplitterKind::sparse_set()}}),
    [](const ::testing::TestParamInfo<LossLeafCase>& info) { return info.param.name; });

TEST(LinearLeaves, FitTheSlopeInEachLeaf) {
    const Dataset data = make_dataset(200, 2, 0.0, 1.0, [](std::span<const double> x) {
        // A line in x1 whose slope and intercept change at x0 = 0.5.
        return x[0] < 0.5 ? 2.0 * x[1] : -3.0 * x[1] + 10.0;
    });
    BoosterConfig config = config_with({SplitterKind::axis()}, 1, 10);
    config.leaf_predictor = LeafPredictorKind::Linear;
    config.linear_leaf_features = {1};
    config.linear_lambda_l2 = 0.0;
    const Tree tree = grow(config, data);
    const auto& root = root_branch(tree);
    // A depth of 1 with linear leaves on feature 1 and no L2 penalty must recover slopes 2 and -3
    // and the intercept 10 to within 1e-9.
    const auto* left = root.left->get_if<Node::LinearLeaf>();
    const auto* right = root.right->get_if<Node::LinearLeaf>();
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    EXPECT_NEAR(left->model.coefficients[0], 2.0, 1e-9);
    EXPECT_NEAR(right->model.coefficients[0], -3.0, 1e-9);
    EXPECT_NEAR(right->model.intercept, 10.0, 1e-9);
}

TEST(GraphRegularization, StrongPenaltyKeepsNeighboursTogether) {
    // Rows 0..49 form a chain; a split separating neighbours costs lambda per cut edge.
    const Dataset data = make_dataset(50, 1, 0.0, 1.0, [](std::span<const double> x) { return x[0] > 0.5 ? 1.0 : 0.0; });
    std::vector<CsrGraph::Edge> edges;
    for (std::uint64_t row = 0; row + 1 < 50; ++row) {
        // Each chain edge is added in both directions with weight 1.
        edges.push_back({row, row + 1, 1.0});
        edges.push_back({row + 1, row, 1.0});
    }
    BoosterConfig config = config_with({SplitterKind::axis()}, 1, 1);
    // With lambda at zero, the graph term costs nothing and the root splits.
    config.graph_split_regularization = GraphSplitRegularization{CsrGraph::from_edges(50, edges), 0.0};
    EXPECT_TRUE(grow(config, data).root.is<Node::Branch>());
    // With lambda at 1e6, every split that cuts the chain costs more than it gains, so the root
    // stays a leaf.
    config.graph_split_regularization->lambda = 1e6;
    EXPECT_TRUE(grow(config, data).root.is<Node::Leaf>());
}

}  // namespace
}  // namespace ferrolinde::core
