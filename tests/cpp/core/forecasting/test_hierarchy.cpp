/*
 * Builds forecast hierarchies from lists of nodes with optional parents and checks what
 * `ForecastHierarchy::create` derives from them. It derives bottom columns, 0/1 summing rows,
 * parent, child and level lookups, and bottom-up aggregation. It also checks the exact messages
 * for malformed node lists and bad aggregation inputs, and the exact spellings accepted as
 * reconciliation method names. Each case builds its own hierarchy, so cases share no state.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/hierarchy.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

// A node without a parent is a root; the parent is matched against other ids byte for byte.
HierarchyNode node(std::string id, std::optional<std::string> parent = std::nullopt) {
    return HierarchyNode{std::move(id), std::move(parent)};
}

// Summing rows only ever hold unit weights here, so a row reduces to its list of bottom columns;
// any other weight fails the calling test.
std::vector<std::uint64_t> columns_of(const SummingRow& row) {
    std::vector<std::uint64_t> columns;
    for (const SummingEntry& entry : row.entries) {
        EXPECT_EQ(entry.weight, 1.0);
        columns.push_back(entry.column);
    }
    return columns;
}

TEST(Hierarchy, BottomColumnsFollowInputOrder) {
    // total over leaf B and region R; A under R, listed after its parent's sibling.
    const auto hierarchy = ForecastHierarchy::create({node("total"), node("B", "total"), node("R", "total"), node("A", "R")});
    // B (index 1) and A (index 3) are the only leaves, so they get columns 0 and 1 in the order
    // they were listed, even though A sits one level deeper.
    EXPECT_EQ(hierarchy.bottom(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(columns_of(hierarchy.summing_rows()[0]), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(columns_of(hierarchy.summing_rows()[2]), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(columns_of(hierarchy.summing_rows()[3]), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(hierarchy.bottom_column(3), 1u);
    // R is not a leaf, so it has no bottom column of its own.
    EXPECT_FALSE(hierarchy.bottom_column(2).has_value());
    EXPECT_EQ(hierarchy.parent_index(3), 2u);
    EXPECT_EQ(hierarchy.children(0), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(hierarchy.nodes_at_level(0), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(hierarchy.nodes_at_level(1), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(hierarchy.nodes_at_level(2), (std::vector<std::uint64_t>{3}));
    EXPECT_TRUE(hierarchy.nodes_at_level(3).empty());
    const std::vector<double> bottom = {2.0, 5.0};
    // Column 0 is B = 2 and column 1 is A = 5, so total = 7, B = 2, R = 5 and A = 5, in node
    // order.
    EXPECT_EQ(hierarchy.aggregate_bottom(bottom), (std::vector<double>{7.0, 2.0, 5.0, 5.0}));
}

TEST(Hierarchy, ChildBeforeParentAndForests) {
    const auto single = ForecastHierarchy::create({node("only")});
    EXPECT_EQ(single.bottom(), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(columns_of(single.summing_rows()[0]), (std::vector<std::uint64_t>{0}));

    // The child "x" is listed before its parent, and the two roots are listed after it; the roots
    // are still reported in listing order.
    const auto forest = ForecastHierarchy::create({node("x", "X"), node("X"), node("Y"), node("y2", "Y"), node("y1", "Y")});
    EXPECT_EQ(forest.roots(), (std::vector<std::uint64_t>{1, 2}));
    // "y2" is listed before "y1", so it gets column 1 and "y1" gets column 2; the order of the ids
    // plays no part.
    EXPECT_EQ(forest.bottom(), (std::vector<std::uint64_t>{0, 3, 4}));
    EXPECT_EQ(columns_of(forest.summing_rows()[1]), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(columns_of(forest.summing_rows()[2]), (std::vector<std::uint64_t>{1, 2}));
    // Ids are compared byte for byte: " a" and "a" are two nodes.
    const auto spaced = ForecastHierarchy::create({node(" a"), node("a", " a")});
    EXPECT_EQ(spaced.bottom(), (std::vector<std::uint64_t>{1}));
}

// The chain has one root and one leaf 199999 levels down, so building it and asking for its levels
// must handle that depth.
TEST(Hierarchy, DeepChainsDoNotExhaustTheStack) {
    std::vector<HierarchyNode> nodes = {node("n0")};
    constexpr int kDepth = 200000;
    for (int depth = 1; depth < kDepth; ++depth) {
        nodes.push_back(node("n" + std::to_string(depth), "n" + std::to_string(depth - 1)));
    }
    const auto chain = ForecastHierarchy::create(std::move(nodes));
    EXPECT_EQ(chain.bottom(), (std::vector<std::uint64_t>{kDepth - 1}));
    EXPECT_EQ(chain.nodes_at_level(kDepth - 1), (std::vector<std::uint64_t>{kDepth - 1}));
}

// Holds a malformed node list and the exact message its refusal must carry.
struct HierarchyCase {
    std::vector<HierarchyNode> nodes;
    std::string message;
};

class HierarchyRefusal : public ::testing::TestWithParam<HierarchyCase> {};

TEST_P(HierarchyRefusal, Refused) {
    expect_invalid_input([&] { ForecastHierarchy::create(GetParam().nodes); }, GetParam().message);
}

// An id of only whitespace counts as empty, and "a " does not match "a". The mutual pair with no
// root reports the missing root rather than the cycle, while adding a root exposes the cycle.
INSTANTIATE_TEST_SUITE_P(
    Hierarchy, HierarchyRefusal,
    ::testing::Values(HierarchyCase{{}, "hierarchy must contain at least one node"},
                      HierarchyCase{{node("a"), node(" \t")}, "hierarchy node ids must be non-empty"},
                      HierarchyCase{{node("a"), node("b", "a"), node("a")}, "duplicate hierarchy node id 'a'"},
                      HierarchyCase{{node("a"), node("b", "a ")}, "hierarchy parent 'a ' for node 'b' is missing"},
                      HierarchyCase{{node("a"), node("b", "b")}, "hierarchy node 'b' cannot be its own parent"},
                      HierarchyCase{{node("a", "b"), node("b", "a")}, "hierarchy must contain at least one root"},
                      HierarchyCase{{node("root"), node("a", "b"), node("b", "a")}, "hierarchy must be acyclic"}));

TEST(Hierarchy, AggregationRefusals) {
    const auto hierarchy = ForecastHierarchy::create({node("t"), node("a", "t"), node("b", "t")});
    const std::vector<double> short_values = {1.0};
    // The hierarchy has two leaves, so exactly two values are required.
    expect_invalid_input([&] { hierarchy.aggregate_bottom(short_values); }, "expected 2 bottom values, got 1");
    const std::vector<double> nan_values = {1.0, std::numeric_limits<double>::quiet_NaN()};
    expect_invalid_input([&] { hierarchy.aggregate_bottom(nan_values); }, "bottom values must be finite");
    const std::vector<double> huge = {1e308, 1e308};
    // 1e308 + 1e308 is infinite at the total, so the sum is refused rather than returned.
    expect_invalid_input([&] { hierarchy.aggregate_bottom(huge); }, "reconciled values overflow the range of 64-bit floats");
    const std::vector<double> opposite = {1.7e308, -1.7e308};
    // Huge values of opposite sign sum to exactly 0, which is finite, so no refusal.
    EXPECT_EQ(hierarchy.aggregate_bottom(opposite), (std::vector<double>{0.0, 1.7e308, -1.7e308}));
}

// Rows come from merging the children's sorted rows (a few children) or sorting (many): either way
// every row lists its bottom descendants in ascending column order, here with the leaves listed in
// an order that interleaves the subtrees.
TEST(Hierarchy, SummingRowsAreSortedWhateverTheListingOrder) {
    // The c0…c5 chain puts leaves at different depths; even leaves hang under "wide", odd ones
    // under c1, c3 or c5.
    std::vector<HierarchyNode> nodes = {node("t"), node("wide", "t"), node("c0", "t")};
    for (int k = 1; k < 6; ++k) nodes.push_back(node("c" + std::to_string(k), "c" + std::to_string(k - 1)));
    for (int leaf = 0; leaf < 24; ++leaf) {
        nodes.push_back(node("l" + std::to_string(leaf), leaf % 2 == 0 ? "wide" : "c" + std::to_string(leaf % 6)));
    }
    const auto hierarchy = ForecastHierarchy::create(nodes);
    for (const SummingRow& row : hierarchy.summing_rows()) {
        const std::vector<std::uint64_t> columns = columns_of(row);
        EXPECT_TRUE(std::is_sorted(columns.begin(), columns.end()));
        // No adjacent equal columns in a sorted row means no bottom column is counted twice.
        EXPECT_EQ(std::adjacent_find(columns.begin(), columns.end()), columns.end());
    }
    // The root row covers all 24 leaves.
    EXPECT_EQ(columns_of(hierarchy.summing_rows()[0]).size(), hierarchy.bottom_count());
}

TEST(Hierarchy, MethodNamesMatchExactly) {
    // "mint" and "min_trace" are two accepted spellings of the same method.
    EXPECT_EQ(parse_reconciliation_method_name("mint"), ReconciliationMethodName::MinTrace);
    EXPECT_EQ(parse_reconciliation_method_name("min_trace"), ReconciliationMethodName::MinTrace);
    EXPECT_EQ(parse_reconciliation_method_name("middle_out"), ReconciliationMethodName::MiddleOut);
    // Matching is case sensitive and takes no hyphen variants, leading spaces or empty names.
    for (const char* refused : {"MinT", "bottom-up", " ols", "WLS", ""}) {
        EXPECT_FALSE(parse_reconciliation_method_name(refused).has_value()) << refused;
    }
}

}  // namespace
}  // namespace ferrolinde::core
