/*
 * Tests for leaf values and split constraints. They cover the shrunk constant leaf value and its
 * loss, clamping to bounds and writing predictions for a leaf's rows, a fault on bounds where min
 * > max, and falling back to a constant when a linear fit fails. Per-loss node terms are checked
 * with worked numbers. evaluate_split is exercised under monotone, fuzzy and graph-penalty
 * settings, and the tests also cover interaction-constraint checks, child bound propagation, and
 * the feature keys of each split variant.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder_fixtures.hpp"
#include "core/tree/builder/leaf_constraints.hpp"

namespace ferrolinde::core {
namespace {

using testing::config_with;

// Returns the identity row list 0 to count - 1.
std::vector<RowIndex> all_rows(std::size_t count) {
    std::vector<RowIndex> rows(count);
    for (std::size_t row = 0; row < count; ++row) rows[row] = static_cast<RowIndex>(row);
    return rows;
}

TEST(ConstantLeafValue, ShrinksTowardZeroAndReportsTheLossAroundTheMean) {
    BoosterConfig config = config_with({SplitterKind::axis()});
    config.constant_lambda_l2 = 1.0;
    const FeatureMatrix matrix(2, 1, {0.0, 1.0});
    const std::vector<double> targets{1.0, 3.0};
    const std::vector<double> weights{1.0, 1.0};
    const std::vector<RowIndex> rows = all_rows(2);
    const SampleView sample{targets, weights, rows, false};
    // The expected 4/3 equals the target sum 4 divided by the weight sum 2 plus constant_lambda_l2
    // 1.
    EXPECT_DOUBLE_EQ(constant_leaf_value(config, sample, nullptr), 4.0 / 3.0);
    const SplitCaches caches;
    // An empty SplitCaches and empty bounds are passed, and the null output means no prediction
    // buffer is written.
    const Node leaf = make_leaf(config, matrix, sample, std::nullopt, nullptr, caches, {}, nullptr);
    const auto* constant = leaf.get_if<Node::Leaf>();
    ASSERT_NE(constant, nullptr);
    EXPECT_DOUBLE_EQ(constant->value, 4.0 / 3.0);
    // Unclamped squared error comes from the summary: around the weighted mean 2, not 4/3.
    EXPECT_DOUBLE_EQ(constant->training_loss, 2.0);
    EXPECT_DOUBLE_EQ(constant->sample_weight_sum, 2.0);
}

TEST(ConstantLeafValue, ZeroWeightNodeIsZero) {
    const std::vector<double> targets{5.0, 7.0};
    const std::vector<double> weights{0.0, 0.0};
    const std::vector<RowIndex> rows = all_rows(2);
    const SampleView sample{targets, weights, rows, false};
    // Each loss must return 0 when the node's weight sum is zero, so that no division by a zero
    // weight leaks out as a value.
    for (const LossConfig& loss : {LossConfig(LossConfig::L2{}), LossConfig(LossConfig::LogL2{1.0}),
                                   LossConfig(LossConfig::Huber{1.0})}) {
        BoosterConfig config;
        config.loss = loss;
        EXPECT_EQ(constant_leaf_value(config, sample, nullptr), 0.0);
    }
    EXPECT_EQ(weighted_sse(sample), 0.0);
}

TEST(MakeLeaf, ClampsToTheBoundsAndWritesEveryRow) {
    const BoosterConfig config = config_with({SplitterKind::axis()});
    const FeatureMatrix matrix(3, 1, {0.0, 1.0, 2.0});
    const std::vector<double> targets{1.0, 1.5, 2.0};
    const std::vector<double> weights{1.0, 1.0, 1.0};
    const std::vector<RowIndex> rows{0, 2};
    // The node holds rows 0 and 2, with targets 1 and 2 and mean 1.5, which the bounds [0, 1]
    // clamp to 1.
    const SampleView sample{targets, weights, rows, false};
    std::vector<double> output(3, -7.0);
    const SplitCaches caches;
    const Node leaf = make_leaf(config, matrix, sample, std::nullopt, nullptr, caches, {0.0, 1.0}, &output);
    const auto* constant = leaf.get_if<Node::Leaf>();
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->value, 1.0);
    EXPECT_DOUBLE_EQ(constant->training_loss, 1.0);  // (1 - 1)^2 + (2 - 1)^2 around the clamped value
    // Only the node's rows 0 and 2 are written. Row 1 keeps the sentinel -7.
    EXPECT_EQ(output, (std::vector<double>{1.0, -7.0, 1.0}));
}

TEST(MakeLeaf, BrokenBoundsAreAFault) {
    const BoosterConfig config = config_with({SplitterKind::axis()});
    const FeatureMatrix matrix(1, 1, {0.0});
    const std::vector<double> targets{1.0};
    const std::vector<double> weights{1.0};
    const std::vector<RowIndex> rows{0};
    const SplitCaches caches;
    // The expected fault message carries min = 2 and max = 1. Reaching FAIL means no fault was
    // thrown.
    try {
        make_leaf(config, matrix, SampleView{targets, weights, rows, false}, std::nullopt, nullptr, caches,
                  {2.0, 1.0}, nullptr);
        FAIL() << "expected a fault";
    } catch (const base::Fault& fault) {
        EXPECT_NE(std::string(fault.what()).find("min > max, or either was NaN. min = 2, max = 1"), std::string::npos);
    }
}

TEST(MakeLeaf, FailedLinearFitFallsBackToTheConstant) {
    BoosterConfig config = config_with({SplitterKind::axis()});
    config.leaf_predictor = LeafPredictorKind::Linear;
    // A linear-leaf feature beyond the dense columns makes the fit fail.
    config.linear_leaf_features = {5};
    // A constant column with feature index 5 cannot be fitted, so the leaf is the constant mean 2
    // of the targets 1 and 3.
    const FeatureMatrix matrix(2, 1, {1.0, 1.0});
    const std::vector<double> targets{1.0, 3.0};
    const std::vector<double> weights{1.0, 1.0};
    const std::vector<RowIndex> rows = all_rows(2);
    const SplitCaches caches;
    const Node leaf = make_leaf(config, matrix, SampleView{targets, weights, rows, false}, std::nullopt, nullptr,
                                caches, {}, nullptr);
    ASSERT_TRUE(leaf.is<Node::Leaf>());
    EXPECT_DOUBLE_EQ(leaf.get_if<Node::Leaf>()->value, 2.0);

    config.linear_leaf_features = {0};
    // A varying feature 0 inside the matrix gives a LinearLeaf whose model uses feature 0 alone.
    const FeatureMatrix sloped(2, 1, {0.0, 1.0});
    const Node linear = make_leaf(config, sloped, SampleView{targets, weights, rows, false}, std::nullopt, nullptr,
                                  caches, {}, nullptr);
    ASSERT_TRUE(linear.is<Node::LinearLeaf>());
    EXPECT_EQ(linear.get_if<Node::LinearLeaf>()->model.features, (std::vector<std::uint64_t>{0}));
}

struct LossCase {
    std::string name;
    LossConfig loss;
    double residual;
    double expected;
};

class NodeLossTerms : public ::testing::TestWithParam<LossCase> {};

// With weight 2 and centre 0, the node loss is twice the per-row term of the residual.
TEST_P(NodeLossTerms, OneRowContribution) {
    const LossCase& c = GetParam();
    const std::vector<double> targets{c.residual};
    const std::vector<double> weights{2.0};
    const std::vector<RowIndex> rows{0};
    EXPECT_DOUBLE_EQ(loss_around(c.loss, SampleView{targets, weights, rows, false}, 0.0), 2.0 * c.expected);
}

// Huber with delta 1: a residual of 3 gives 1 * (3 - 0.5) = 2.5, and 0.5 gives 0.5 * 0.5^2 =
// 0.125. Quantile 0.9: -1 gives 0.1 * 1 = 0.1, and 2 gives 0.9 * 2 = 1.8. Absolute: 1.5.
INSTANTIATE_TEST_SUITE_P(Cases, NodeLossTerms,
                         ::testing::Values(LossCase{"huber_linear_part", LossConfig::Huber{1.0}, 3.0, 2.5},
                                           LossCase{"huber_quadratic_part", LossConfig::Huber{1.0}, 0.5, 0.125},
                                           LossCase{"quantile_below", LossConfig::Quantile{0.9}, -1.0, 0.1},
                                           LossCase{"quantile_above", LossConfig::Quantile{0.9}, 2.0, 1.8},
                                           LossCase{"absolute", LossConfig::L1{}, -1.5, 1.5}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

TEST(NodeLoss, MedianAndQuantileLosses) {
    const std::vector<double> targets{1.0, 2.0, 10.0};
    const std::vector<double> weights{1.0, 1.0, 1.0};
    const std::vector<RowIndex> rows = all_rows(3);
    const SampleView sample{targets, weights, rows, false};
    BoosterConfig config;
    config.loss = LossConfig::L1{};
    // The L1 leaf is the median 2, and its loss is |1 - 2| + |2 - 2| + |10 - 2| = 9.
    EXPECT_DOUBLE_EQ(constant_leaf_value(config, sample, nullptr), 2.0);
    EXPECT_DOUBLE_EQ(node_loss(config, sample), 1.0 + 0.0 + 8.0);
    config.loss = LossConfig::L2{};
    // The L2 loss is the sum of squares 1 + 4 + 100 = 105 minus the squared sum 13^2 over the
    // count 3, which is the error around the mean.
    EXPECT_DOUBLE_EQ(node_loss(config, sample), 105.0 - 169.0 / 3.0);
}

struct InteractionCase {
    std::vector<std::uint64_t> path;
    std::vector<std::uint64_t> keys;
    bool allowed;
};

TEST(InteractionAllows, GroupsMustHoldThePathAndTheKeys) {
    BoosterConfig config;
    config.interaction_constraints = {{0, 1}, {2}};
    // A case is allowed when one group contains every path feature and every key. Path {0, 2}
    // fails because no group holds both. An empty path with keys {1, 2} fails for the same reason,
    // while any single group's subset passes.
    const std::vector<InteractionCase> cases{{{0}, {0}, true},   {{0}, {1}, true},    {{0}, {2}, false},
                                             {{}, {2}, true},     {{0, 2}, {0}, false}, {{0, 2}, {2}, false},
                                             {{}, {}, true},      {{}, {0, 1}, true},  {{}, {1, 2}, false}};
    for (const InteractionCase& c : cases) {
        EXPECT_EQ(interaction_allows(config, c.path, c.keys), c.allowed);
    }
    config.interaction_constraints.clear();
    // With no constraints, any path and any key are allowed.
    EXPECT_TRUE(interaction_allows(config, std::vector<std::uint64_t>{0, 2}, std::vector<std::uint64_t>{5}));
}

// Monotone direction with its 1e-12 tolerance: left mean exceeds right mean by `excess`.
bool monotone_split_accepted(double excess) {
    BoosterConfig config = config_with({SplitterKind::axis()});
    config.monotonic_constraints = {1};
    const FeatureMatrix matrix(2, 1, {0.0, 1.0});
    const std::vector<double> targets{1.0 + excess, 1.0};
    const std::vector<double> weights{1.0, 1.0};
    const std::vector<RowIndex> rows = all_rows(2);
    const SplitCaches caches;
    // Feature 0 carries a +1 constraint. Row 0 at x = 0 goes left with the larger target, so left
    // exceeds right by `excess`, and only a gap within the tolerance is accepted.
    const NodeSearch search{config, matrix, targets, weights, rows, caches, {}, 0.0};
    return evaluate_split(search, Split::Axis{0, 0.5, true}).has_value();
}

TEST(EvaluateSplit, MonotoneDirectionHasATolerance) {
    EXPECT_TRUE(monotone_split_accepted(5e-13));
    EXPECT_FALSE(monotone_split_accepted(2e-12));
}

TEST(EvaluateSplit, FuzzyWrapsAndSharesBoundaryRows) {
    BoosterConfig config = config_with({SplitterKind::axis()});
    config.fuzzy = true;
    config.fuzzy_bandwidth = 2.0;
    config.fuzzy_kernel = FuzzyKernel::Linear;
    const FeatureMatrix matrix(3, 1, {-5.0, 1.0, 5.0});
    const std::vector<double> targets{0.0, 1.0, 2.0};
    const std::vector<double> weights{1.0, 2.0, 1.0};
    const std::vector<RowIndex> rows = all_rows(3);
    const SplitCaches caches;
    const NodeSearch search{config, matrix, targets, weights, rows, caches, {}, 10.0};
    // Rows 0 and 2 lie farther than the bandwidth 2 from the threshold 0 and go wholly to one
    // side. Row 1 is within it and appears in both lists, and the axis split comes back wrapped as
    // Split::Fuzzy.
    const auto candidate = evaluate_split(search, Split::Axis{0, 0.0, true});
    ASSERT_TRUE(candidate.has_value());
    ASSERT_TRUE(candidate->split.is<Split::Fuzzy>());
    // Row 1 sits at margin 1 of bandwidth 2: shares (0.25, 0.75) of its weight 2.
    EXPECT_EQ(candidate->left_rows, (std::vector<RowIndex>{0, 1}));
    EXPECT_EQ(candidate->right_rows, (std::vector<RowIndex>{1, 2}));
    EXPECT_EQ(*candidate->left_weights, (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(*candidate->right_weights, (std::vector<double>{1.5, 1.0}));
}

TEST(EvaluateSplit, GraphPenaltyLowersTheGain) {
    BoosterConfig config = config_with({SplitterKind::axis()});
    const FeatureMatrix matrix(2, 1, {0.0, 1.0});
    const std::vector<double> targets{0.0, 2.0};
    const std::vector<double> weights{1.0, 1.0};
    const std::vector<RowIndex> rows = all_rows(2);
    const SplitCaches caches;
    const NodeSearch plain{config, matrix, targets, weights, rows, caches, {}, 2.0};
    const auto without = evaluate_split(plain, Split::Axis{0, 0.5, true});
    ASSERT_TRUE(without.has_value());
    // The targets 0 and 2 have a squared error of 2 around their mean 1. Each child holds one row
    // with error 0, so the gain is 2.
    EXPECT_DOUBLE_EQ(without->gain, 2.0);
    // The two edges link rows 0 and 1 in both directions with weight 1, and the strength is 0.25.
    const std::vector<CsrGraph::Edge> edges{{0, 1, 1.0}, {1, 0, 1.0}};
    config.graph_split_regularization = GraphSplitRegularization{CsrGraph::from_edges(2, edges), 0.25};
    const NodeSearch penalised{config, matrix, targets, weights, rows, caches, {}, 2.0};
    const auto with = evaluate_split(penalised, Split::Axis{0, 0.5, true});
    ASSERT_TRUE(with.has_value());
    // 0.25 * 0.5 * (1 * (0 - 2)^2 + 1 * (2 - 0)^2) = 1.
    EXPECT_DOUBLE_EQ(with->gain, 1.0);
}

TEST(ChildBounds, MonotoneSplitHalvesTheRangeAtTheMidpoint) {
    BoosterConfig config;
    config.monotonic_constraints = {1, -1};
    const std::vector<double> targets{1.0, 3.0};
    const std::vector<double> weights{1.0, 1.0};
    const std::vector<RowIndex> left_rows{0};
    const std::vector<RowIndex> right_rows{1};
    const SampleView left{targets, weights, left_rows, false};
    const SampleView right{targets, weights, right_rows, false};
    // Feature 0 increases: the child means 1 and 3 meet at the midpoint 2, which becomes the left
    // child's upper bound and the right child's lower bound.
    const auto [up_left, up_right] = child_bounds(config, Split::Axis{0, 0.5, true}, left, right, {0.0, 10.0});
    EXPECT_EQ(up_left.lower, 0.0);
    EXPECT_EQ(up_left.upper, 2.0);
    EXPECT_EQ(up_right.lower, 2.0);
    EXPECT_EQ(up_right.upper, 10.0);
    // Feature 1 decreases, and the midpoint 2 lies above the parent's upper bound 1.5, so both
    // children meet at 1.5.
    const auto [down_left, down_right] = child_bounds(config, Split::Axis{1, 0.5, true}, left, right, {0.0, 1.5});
    EXPECT_EQ(down_left.lower, 1.5);
    EXPECT_EQ(down_right.upper, 1.5);
    // A diagonal split has no monotone feature, so both children keep the parent bounds [0, 1.5].
    const auto [free_left, free_right] =
        child_bounds(config, Split::Diagonal2D{0, 1, 1, 1, 0, true}, left, right, {0.0, 1.5});
    EXPECT_EQ(free_left.upper, 1.5);
    EXPECT_EQ(free_right.lower, 0.0);
}

TEST(SplitFeatureKeys, EveryVariant) {
    // Diagonal2D gives its two features 5 and 2, in order. The sparse split on list 1 with 10
    // given as the second argument yields key 11. Fuzzy yields the keys of the split it wraps.
    EXPECT_EQ(split_feature_keys(Split::Diagonal2D{5, 2, 1, 1, 0, true}, 10), (std::vector<std::uint64_t>{5, 2}));
    EXPECT_EQ(split_feature_keys(Split::SparseListContainsAny{1, {3}, false}, 10), (std::vector<std::uint64_t>{11}));
    EXPECT_EQ(split_feature_keys(Split::Fuzzy{Box<Split>(Split::Axis{4, 0, true}), 1.0, FuzzyKernel::Linear}, 10),
              (std::vector<std::uint64_t>{4}));
}

}  // namespace
}  // namespace ferrolinde::core
