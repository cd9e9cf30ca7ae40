/*
 * Tests how each split kind routes a row, and the margins, fuzzy branch weights and node values it
 * yields. Cases cover Axis ties and missing handling, periodic intervals that wrap, and exact
 * integer matching of set ids against dense values. They also cover sparse lists read from a
 * FeatureMatrix or from offset/id arrays, two-feature diagonal and circular splits, and each fuzzy
 * kernel against its closed form. The last tests check the deep copy and defaults of Node and
 * Branch. Each expected number is worked by hand, so each case pins one rule.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/data/matrix.hpp"
#include "core/tree/node.hpp"
#include "core/tree/split.hpp"

namespace ferrolinde::core {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

Split axis(std::uint64_t feature, double threshold, bool missing_left) {
    return Split::Axis{feature, threshold, missing_left};
}

TEST(SplitRouting, AxisDenseRow) {
    struct Case {
        std::vector<double> row;
        bool missing_left;
        bool expected;
    };
    // Threshold 1.0: a value of exactly 1.0 goes left. NaN, ±inf and an empty row all follow
    // missing_left rather than the comparison, since -inf would otherwise go left.
    const std::vector<Case> cases = {
        {{1.0}, false, true},  {{1.5}, true, false}, {{nan}, true, true},   {{nan}, false, false},
        {{inf}, true, true},   {{-inf}, false, false}, {{}, true, true},    {{}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(axis(0, 1.0, c.missing_left).goes_left(c.row), c.expected);
    }
    // Feature index equal to the slice length is missing.
    const std::vector<double> row{0.0, 0.0};
    EXPECT_TRUE(axis(2, 1.0, true).goes_left(row));
    EXPECT_FALSE(axis(2, 1.0, false).goes_left(row));
}

TEST(SplitRouting, PeriodicInterval) {
    // Period 24, with an interval that wraps from 22 past 0 to 2. Both ends count as inside, and
    // -1 and 46 fold to 23 and 22.
    const Split split = Split::PeriodicInterval{0, 24.0, 22.0, 2.0, false};
    for (double x : {23.0, 0.0, 2.0, -1.0, 22.0, 46.0}) EXPECT_TRUE(split.goes_left(std::vector<double>{x})) << x;
    for (double x : {3.0, 21.5, 12.0}) EXPECT_FALSE(split.goes_left(std::vector<double>{x})) << x;
    // With a zero period, 0.5 goes right, NaN follows missing_left = true, and the margin is NaN.
    const Split zero_period = Split::PeriodicInterval{0, 0.0, 0.0, 1.0, true};
    EXPECT_FALSE(zero_period.goes_left(std::vector<double>{0.5}));
    EXPECT_TRUE(zero_period.goes_left(std::vector<double>{nan}));
    EXPECT_TRUE(std::isnan(*zero_period.margin(std::vector<double>{0.5})));

    // Margins: inside negative, outside positive, circular distance to the nearer end.
    EXPECT_DOUBLE_EQ(*split.margin(std::vector<double>{23.0}), -1.0);
    EXPECT_DOUBLE_EQ(*split.margin(std::vector<double>{3.0}), 1.0);
    // 12 is 10 away from both 2 and 22.
    EXPECT_DOUBLE_EQ(*split.margin(std::vector<double>{12.0}), 10.0);
    // -1 folds to 23, which is 1 inside from 22.
    EXPECT_DOUBLE_EQ(*split.margin(std::vector<double>{-1.0}), -1.0);
}

TEST(SplitRouting, SparseSetContainsAnyDense) {
    // A dense value matches only when it equals an id as an integer: 3.5 and -3 do not, NaN goes
    // right with missing_left false, and -0.0 matches 0.
    const Split split = Split::SparseSetContainsAny{0, {3}, false};
    EXPECT_TRUE(split.goes_left(std::vector<double>{3.0}));
    EXPECT_FALSE(split.goes_left(std::vector<double>{3.5}));
    EXPECT_FALSE(split.goes_left(std::vector<double>{-3.0}));
    EXPECT_FALSE(split.goes_left(std::vector<double>{nan}));
    EXPECT_TRUE(Split(Split::SparseSetContainsAny{0, {0}, false}).goes_left(std::vector<double>{-0.0}));
    EXPECT_TRUE(Split(Split::SparseSetContainsAny{0, {9, 3}, false}).goes_left(std::vector<double>{3.0}));
    // 1e30 lies past the uint64 range, so it matches no id; 2^60 is exact in double and matches.
    EXPECT_FALSE(ids_contain_value(std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}, 1e30));
    EXPECT_TRUE(ids_contain_value(std::vector<std::uint64_t>{1ull << 60}, std::ldexp(1.0, 60)));
}

TEST(SplitRouting, SparseListForms) {
    // The row sets are {1,4}, {2} and the empty set.
    const auto matrix = FeatureMatrix(3, 1, {0, 0, 0}).with_sparse_sets({SparseSetColumn({{1, 4}, {2}, {}})});
    const Split split = Split::SparseListContainsAny{0, {4, 7}, true};
    EXPECT_TRUE(split.goes_left(matrix, 0));
    EXPECT_FALSE(split.goes_left(matrix, 1));
    // An empty row set goes right here even though missing_left is true.
    EXPECT_FALSE(split.goes_left(matrix, 2));
    EXPECT_FALSE(Split(Split::SparseListContainsAny{1, {4}, true}).goes_left(matrix, 0));  // no such column
    EXPECT_TRUE(Split(Split::SparseListContainsAny{0, {}, true}).goes_left(matrix, 1));   // empty ids
    EXPECT_TRUE(split.goes_left(std::vector<double>{0.0}));                              // dense form

    const std::vector<double> values{0, 0, 0};
    // The offsets split the ids into row 0 = {4, 1}, row 1 = {2} and row 2 = {}.
    const std::vector<std::vector<std::uint64_t>> offsets{{0, 2, 3, 3}};
    const std::vector<std::vector<std::uint64_t>> ids{{4, 1, 2}};  // unsorted row 0: pairwise scan
    const ArrayInput input{3, 1, values, offsets, ids};
    EXPECT_TRUE(split.goes_left(input, 0));
    EXPECT_FALSE(split.goes_left(input, 1));
    EXPECT_FALSE(split.goes_left(input, 2));
    const ArrayInput no_columns{3, 1, values, {}, {}};
    // Without offset and id columns, the array form goes right.
    EXPECT_FALSE(split.goes_left(no_columns, 0));
}

TEST(SplitRouting, TwoDimensional) {
    // The expectations fit 1·x0 + 1·x1 ≤ 1: (0.5, 0.5) sums to 1 and goes left, (0.5, 0.6) does
    // not, and NaN goes right with missing_left false.
    const Split diagonal = Split::Diagonal2D{0, 1, 1.0, 1.0, 1.0, false};
    EXPECT_TRUE(diagonal.goes_left(std::vector<double>{0.5, 0.5}));
    EXPECT_FALSE(diagonal.goes_left(std::vector<double>{0.5, 0.6}));
    EXPECT_FALSE(diagonal.goes_left(std::vector<double>{nan, 0.0}));
    // The cases fit a circle centred at (1, 1) with radius 5. (4, 5) lies on it and goes left, (4,
    // 5.1) lies outside, and (1, 7) is 6 away, giving margin 1.
    const Split circle = Split::Gaussian2D{0, 1, 1.0, 1.0, 5.0, true};
    EXPECT_TRUE(circle.goes_left(std::vector<double>{4.0, 5.0}));
    EXPECT_FALSE(circle.goes_left(std::vector<double>{4.0, 5.1}));
    EXPECT_DOUBLE_EQ(*circle.margin(std::vector<double>{1.0, 7.0}), 1.0);
    EXPECT_TRUE(circle.goes_left(std::vector<double>{4.0}));  // y missing
}

// Closed forms of the kernels at t = |u|.
double closed_form(FuzzyKernel kernel, double u) {
    // Bisquare and Epanechnikov use u·u, which equals t·t.
    const double t = std::fabs(u);
    switch (kernel) {
        case FuzzyKernel::Linear: return 1 - t;
        case FuzzyKernel::Gaussian: return std::exp(-0.5 * 6.25 * t * t);
        case FuzzyKernel::Exponential: return std::exp(-3 * t);
        case FuzzyKernel::Bisquare: return std::pow(1 - u * u, 2);
        case FuzzyKernel::Epanechnikov: return 1 - u * u;
        case FuzzyKernel::Tricube: return std::pow(1 - t * t * t, 3);
    }
    return 0;
}

class FuzzyWeights : public ::testing::TestWithParam<FuzzyKernel> {};

TEST_P(FuzzyWeights, MatchClosedFormAcrossTheBand) {
    const FuzzyKernel kernel = GetParam();
    // Threshold 0 and bandwidth 2, so u = x/2 inside the band.
    const Split split = Split::Fuzzy{Split::Axis{0, 0.0, true}, 2.0, kernel};
    for (double x : {-1.9, -1.0, -0.3, 0.0, 0.4, 1.0, 1.99}) {
        const double k = closed_form(kernel, x / 2.0);
        const double side = x <= 0 ? 1.0 : 0.0;
        const BranchWeights w = split.branch_weights(std::vector<double>{x});
        // The left weight blends hard routing with an even split, by kernel weight k. For example,
        // Linear at x = 1 gives k = 0.5 and a left weight of 0.25.
        EXPECT_NEAR(w.left, (1 - k) * side + 0.5 * k, 1e-15) << x;
        EXPECT_NEAR(w.left + w.right, 1.0, 1e-15);
    }
    // At and beyond the bandwidth, and for missing values: hard routing.
    EXPECT_EQ(split.branch_weights(std::vector<double>{2.0}), (BranchWeights{0.0, 1.0}));
    EXPECT_EQ(split.branch_weights(std::vector<double>{-5.0}), (BranchWeights{1.0, 0.0}));
    EXPECT_EQ(split.branch_weights(std::vector<double>{nan}), (BranchWeights{1.0, 0.0}));
    // At x = 0, k is 1, so the split is exactly even.
    EXPECT_EQ(split.branch_weights(std::vector<double>{0.0}), (BranchWeights{0.5, 0.5}));
}

INSTANTIATE_TEST_SUITE_P(AllKernels, FuzzyWeights,
                         ::testing::Values(FuzzyKernel::Linear, FuzzyKernel::Gaussian, FuzzyKernel::Exponential,
                                           FuzzyKernel::Bisquare, FuzzyKernel::Epanechnikov, FuzzyKernel::Tricube));

TEST(FuzzyWeightsExamples, LinearAndGaussianNumbers) {
    const Split linear = Split::Fuzzy{Split::Axis{0, 0.0, true}, 2.0, FuzzyKernel::Linear};
    EXPECT_EQ(linear.branch_weights(std::vector<double>{1.0}), (BranchWeights{0.25, 0.75}));
    EXPECT_EQ(linear.branch_weights(std::vector<double>{-1.0}), (BranchWeights{0.75, 0.25}));
    const Split gaussian = Split::Fuzzy{Split::Axis{0, 0.0, true}, 2.0, FuzzyKernel::Gaussian};
    // Just inside the band, u ≈ 1 and k ≈ exp(-3.125) ≈ 0.044, so the left weight is about 0.022;
    // at exactly 2.0, routing turns hard.
    const BranchWeights inside = gaussian.branch_weights(std::vector<double>{1.999999});
    EXPECT_NEAR(inside.left, 0.022, 0.001);
    EXPECT_EQ(gaussian.branch_weights(std::vector<double>{2.0}), (BranchWeights{0.0, 1.0}));
    // A zero or NaN bandwidth gives hard routing: 0 goes left on the tie, and 1e-9 goes right.
    for (double bandwidth : {0.0, nan}) {
        const Split hard = Split::Fuzzy{Split::Axis{0, 0.0, true}, bandwidth, FuzzyKernel::Linear};
        EXPECT_EQ(hard.branch_weights(std::vector<double>{0.0}), (BranchWeights{1.0, 0.0}));
        EXPECT_EQ(hard.branch_weights(std::vector<double>{1e-9}), (BranchWeights{0.0, 1.0}));
    }
    // A fuzzy chain routes like the innermost base; a sparse-list base is hard.
    const Split chain = Split::Fuzzy{Split::Fuzzy{Split::Axis{0, 0.0, false}, 2.0, FuzzyKernel::Linear}, 2.0,
                                     FuzzyKernel::Linear};
    EXPECT_EQ(chain.branch_weights(std::vector<double>{0.5}), (BranchWeights{0.0, 1.0}));
    EXPECT_TRUE(chain.goes_left(std::vector<double>{-0.5}));
    const Split sparse = Split::Fuzzy{Split::SparseListContainsAny{0, {1}, false}, 2.0, FuzzyKernel::Linear};
    EXPECT_TRUE(sparse.requires_sparse_sets());
}

TEST(NodeValue, LinearLeafAndFuzzyBlend) {
    const Node linear = Node::LinearLeaf{LinearLeafModel{1.0, {2.0, 3.0}, {0, 7}}, 1.0, 0.0};
    EXPECT_EQ(linear.predict_dense_row(std::vector<double>{1, 2, 3}), 1.0);
    const Node short_model = Node::LinearLeaf{LinearLeafModel{1.0, {2.0}, {0, 1}}, 1.0, 0.0};
    EXPECT_EQ(short_model.predict_dense_row(std::vector<double>{1, 2, 3}), 3.0);

    const Node tree = Node::Branch{Split::Fuzzy{Split::Axis{0, 0.0, true}, 2.0, FuzzyKernel::Linear},
                                   Node::Leaf{10.0, 1, 0}, Node::Leaf{20.0, 1, 0}, 0.0, 2};
    // The Linear kernel at x = 1 gives left 0.25 and right 0.75, so 0.25×10 + 0.75×20 = 17.5; the
    // matrix-row path must agree.
    EXPECT_DOUBLE_EQ(tree.predict_dense_row(std::vector<double>{1.0}), 0.75 * 20 + 0.25 * 10);
    const auto matrix = FeatureMatrix(1, 1, {1.0});
    EXPECT_DOUBLE_EQ(tree.predict_matrix_row(matrix, 0), 17.5);
}

}  // namespace
}  // namespace ferrolinde::core

namespace ferrolinde::core {
namespace {

TEST(TreeTypes, ValueSemanticsAndDefaults) {
    Node original = Node::Branch{Split::Fuzzy{Split::Axis{1, 2.0, false}, 0.5, FuzzyKernel::Tricube},
                                 Node::Leaf{1.0, 2.0, 0.1}, Node::Leaf{3.0, 4.0, 0.2}, 0.7, 6.0};
    // Changing a leaf through the copy and then comparing shows the children are not shared.
    Node copy = original;
    EXPECT_EQ(copy, original);
    std::get<Node::Leaf>(std::get<Node::Branch>(copy.kind).left->kind).value = 9.0;
    EXPECT_NE(copy, original);  // deep copy: the original's leaf is untouched
    EXPECT_EQ(std::get<Node::Leaf>(std::get<Node::Branch>(original.kind).left->kind).value, 1.0);
    const auto& fuzzy = std::get<Split::Fuzzy>(std::get<Node::Branch>(original.kind).split.kind);
    EXPECT_EQ(fuzzy.base->get_if<Split::Axis>()->threshold, 2.0);
    EXPECT_EQ(fuzzy.kernel, FuzzyKernel::Tricube);

    // Defaults: a Branch holds an Axis split and leaf children, and a Node is a leaf.
    const Node::Branch defaults;
    EXPECT_TRUE(defaults.split.is<Split::Axis>());
    EXPECT_TRUE(defaults.left->is<Node::Leaf>());
    EXPECT_TRUE(Node().is<Node::Leaf>());
    EXPECT_EQ(original.sample_weight_sum(), 6.0);
}

}  // namespace
}  // namespace ferrolinde::core
