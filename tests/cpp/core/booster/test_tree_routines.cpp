/*
 * Unit tests for tree routines on small hand-built trees. They cover leaf counting, depth-first
 * reading and writing of constant leaf values, axis stumps on non-finite inputs, partitioning rows
 * by bin code, transposing bin codes into a row-major buffer, selecting names by bit mask,
 * expanding pair split candidates and the classical series fit step. `leaf`, `branch` and
 * `mixed_tree` build the fixed trees these checks walk.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/booster/tree_routines.hpp"

namespace ferrolinde::core {
namespace {

Node leaf(double value) { return Node::Leaf{value, 1.0, 0.0}; }

Node branch(std::uint64_t feature, double threshold, Node left, Node right) {
    // The third Axis field decides where non-finite values go, as the stump test below shows.
    return Node::Branch{Split::Axis{feature, threshold, true}, std::move(left), std::move(right), 1.0, 2.0};
}

// Leaves in depth-first order: 1, linear(intercept 2), 3, 4.
Node mixed_tree() {
    // Linear leaf with intercept 2 and no coefficients.
    Node linear = Node::LinearLeaf{LinearLeafModel{2.0, {}, {}}, 1.0, 0.0};
    return branch(0, 0.5, branch(1, 0.0, leaf(1), std::move(linear)), branch(1, 1.0, leaf(3), leaf(4)));
}

TEST(TreeRoutines, CountAndCollectLeaves) {
    // Counting includes the linear leaf, but collecting appends only constant leaves in
    // depth-first order, so 2 is absent.
    EXPECT_EQ(count_leaves(leaf(7)), 1u);
    const Node tree = mixed_tree();
    EXPECT_EQ(count_leaves(tree), 4u);
    std::vector<double> values;
    constant_leaf_values(tree, values);
    EXPECT_EQ(values, (std::vector<double>{1, 3, 4}));
}

TEST(TreeRoutines, SetConstantLeafValues) {
    Node single = leaf(7);
    std::size_t position = 0;
    // An empty list leaves the value at 7, but the position still advances to 1.
    set_constant_leaf_values(single, {}, position);
    EXPECT_EQ(single.get_if<Node::Leaf>()->value, 7.0);
    EXPECT_EQ(position, 1u);

    Node tree = mixed_tree();
    position = 0;
    const std::vector<double> two{10, 30};
    // The first two constant leaves become 10 and 30, and the third leaf, at position 2, lies past
    // the list and keeps 4.
    set_constant_leaf_values(tree, two, position);
    EXPECT_EQ(position, 3u);  // advances past the list at every constant leaf, skips the linear one
    std::vector<double> values;
    constant_leaf_values(tree, values);
    EXPECT_EQ(values, (std::vector<double>{10, 30, 4}));
}

TEST(TreeRoutines, AxisStumpFollowsMissingSideForNonFiniteValues) {
    // Two columns; the split reads column 1.
    const std::vector<double> matrix{0, 1.0, 0, 2.0, 0, INFINITY, 0, NAN, 0, -INFINITY};
    std::vector<double> accumulators(4, 100.0);
    // Row 1 starts the range, so the four accumulators cover rows 1 to 4. Row 1 holds 2.0, which
    // is not below 1.5, so it gains +1 and becomes 101. Infinity, NaN and -infinity all take the
    // missing side, which is left when the flag is true, so each gets -1 and becomes 99.
    add_axis_stump_values(accumulators, 1, matrix, 2, Split::Axis{1, 1.5, true}, -1.0, 1.0);
    EXPECT_EQ(accumulators, (std::vector<double>{101, 99, 99, 99}));
    std::vector<double> right(2, 0.0);
    // From row 2, infinity and NaN go right when the flag is false, so each gets +1.
    add_axis_stump_values(right, 2, matrix, 2, Split::Axis{1, 1.5, false}, -1.0, 1.0);
    EXPECT_EQ(right, (std::vector<double>{1, 1}));
}

TEST(TreeRoutines, PartitionRowsByBin) {
    const std::vector<std::uint16_t> codes{3, 1, 2, 2, 0};
    const std::vector<std::uint64_t> rows{4, 0, 2, 3};
    // Rows {4, 0, 2, 3} have codes 0, 3, 2 and 2. Codes up to 2 go left, keeping input order,
    // which gives {4, 2, 3}, and row 0 goes right.
    const auto [left, right] = partition_rows_by_bin(rows, codes, 2);
    EXPECT_EQ(left, (std::vector<std::uint64_t>{4, 2, 3}));
    EXPECT_EQ(right, (std::vector<std::uint64_t>{0}));
    const std::vector<std::uint16_t> same{5, 5};
    const std::vector<std::uint64_t> both{0, 1};
    // A code equal to the split bin goes left, so both rows go left.
    EXPECT_EQ(partition_rows_by_bin(both, same, 5).first, both);
}

TEST(TreeRoutines, TransposeBinCodesLeavesUncodedFeatures) {
    const std::vector<std::vector<std::uint16_t>> columns{{1, 2, 3}, {}, {7, 8, 9}};
    std::vector<std::uint16_t> out(6, 42);
    // Reads 2 rows from row 1 into a rows-by-3 buffer. The empty column 1 leaves its slots at 42,
    // and the other slots get 2, 8, 3 and 9.
    transpose_bin_codes(columns, 1, out, 3);
    EXPECT_EQ(out, (std::vector<std::uint16_t>{2, 42, 8, 3, 42, 9}));
}

TEST(TreeRoutines, SelectNamesByMask) {
    const std::vector<std::string> names{"a", "b", "c"};
    // Bit i keeps names[i], so 0b101 keeps "a" and "c", and mask 0 keeps nothing.
    EXPECT_EQ(select_names_by_mask(names, 0b101), (std::vector<std::string>{"a", "c"}));
    EXPECT_TRUE(select_names_by_mask(names, 0).empty());
}

TEST(TreeRoutines, PairSplitCandidates) {
    const std::array<std::pair<double, double>, 3> presets{{{1, 2}, {3, 4}, {5, 6}}};
    const std::vector<std::uint64_t> candidates{0, 3, 1, 2};
    // Candidates 0 and 1 produce nothing here, which leaves partners 3 and 2 in input order. Each
    // partner expands across the three presets in preset order, for 2 × 3 = 6 entries.
    const auto out = pair_split_candidates(1, candidates, presets);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], (PairSplitCandidate{1, 3, 0, {1, 2}}));
    EXPECT_EQ(out[2], (PairSplitCandidate{1, 3, 2, {5, 6}}));
    EXPECT_EQ(out[3], (PairSplitCandidate{1, 2, 0, {1, 2}}));
}

TEST(TreeRoutines, ClassicalSeriesFitStepFillsDefaultsPastTheLists) {
    const std::vector<int> series{10, 20, 30};
    const std::vector<double> parameters{0.5};
    const std::vector<std::pair<double, double>> pairs{{1, 2}, {3, 4}};
    std::vector<double> out(3, -1.0);
    // Fills outputs in [1, 3) only, so out[0] stays -1. Index 1 takes 20 + 100, a parameter of 0
    // because the list has one entry, pair {3, 4} and 1000. Index 2 takes 30 + 100 with both the
    // parameter and the pair defaulted, plus 2000.
    classical_series_fit_step<int, int, std::pair<double, double>, double>(
        1, 3, series, 100, parameters, pairs, std::span<double>(out),
        [](int s, int settings, double parameter, std::pair<double, double> pair, std::size_t index) {
            return s + settings + parameter + pair.first + pair.second + 1000.0 * static_cast<double>(index);
        });
    EXPECT_EQ(out, (std::vector<double>{-1.0, 20 + 100 + 0 + 7 + 1000, 30 + 100 + 0 + 0 + 2000}));
}

}  // namespace
}  // namespace ferrolinde::core
