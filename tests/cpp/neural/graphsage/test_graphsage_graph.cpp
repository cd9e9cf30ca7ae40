/*
 * Tests for building a GraphSAGE graph: directed neighbour lists that are sorted and free of
 * repeats, while the edge list is kept as given. They also cover the order of create's refusals,
 * the memory estimate that refuses huge node counts before any allocation, and with_self_loops,
 * which returns new lists without changing the graph.
 */
#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "graphsage_test_helpers.hpp"
#include "neural/graphsage/graphsage_graph.hpp"

namespace ferrolinde::neural {
namespace {

using testing::neural_error_of;
using Lists = std::vector<std::vector<std::uint64_t>>;

TEST(GraphSageGraph, NeighbourListsAreSortedWithoutRepeatsWhileEdgesKeepEverything) {
    // The edge {0, 3} appears twice and {2, 2} is a self loop; node 1 has no outgoing edges.
    const auto graph = GraphSageGraph::create(4, {{0, 3}, {0, 1}, {0, 3}, {2, 2}, {3, 0}});
    EXPECT_EQ(graph.node_count(), 4u);
    // Only the source gains a neighbour, so {0, 3} adds 3 to node 0's list and does not add 0 to
    // node 3's list.
    EXPECT_EQ(graph.neighbors().to_lists(), (Lists{{1, 3}, {}, {2}, {0}}));
    EXPECT_EQ(graph.edges(), (std::vector<GraphSageEdge>{{0, 3}, {0, 1}, {0, 3}, {2, 2}, {3, 0}}));

    const auto empty = GraphSageGraph::create(3, {});
    EXPECT_EQ(empty.neighbors().to_lists(), (Lists{{}, {}, {}}));
    EXPECT_TRUE(empty.edges().empty());
}

struct GraphRefusal {
    std::uint64_t node_count;
    std::vector<GraphSageEdge> edges;
    const char* message;
};

class GraphSageGraphRefusals : public ::testing::TestWithParam<GraphRefusal> {};

// Edges are checked in order, and within an edge the source is checked before the target.
TEST_P(GraphSageGraphRefusals, FirstOffendingEdgeNamesItsSourceFirst) {
    const GraphRefusal& refusal = GetParam();
    EXPECT_EQ(neural_error_of([&] { GraphSageGraph::create(refusal.node_count, refusal.edges); }), refusal.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphSageGraphRefusals,
    ::testing::Values(
        GraphRefusal{0, {{5, 7}}, "invalid argument: node_count must be positive for a homogeneous graph"},
        GraphRefusal{3, {{0, 1}, {5, 7}}, "invalid argument: node id 5 exceeds graph size 3"},
        GraphRefusal{3, {{0, 1}, {1, 9}}, "invalid argument: node id 9 exceeds graph size 3"},
        GraphRefusal{3, {{1, 3}, {4, 0}}, "invalid argument: node id 3 exceeds graph size 3"}));

// A node count whose lists could never be allocated is refused before anything is allocated.
TEST(GraphSageGraph, NodeCountBeyondMemoryIsRefused) {
    const struct {
        std::uint64_t node_count;
        const char* estimate;
    } cases[] = {{std::uint64_t{1} << 40, "17592186044416"},
                 {std::numeric_limits<std::uint64_t>::max(), "more than 2^64"}};
    for (const auto& entry : cases) {
        const std::string text = neural_error_of([&] { GraphSageGraph::create(entry.node_count, {{0, 1}}); });
        const std::string head = fmt::format("invalid argument: a graph of node_count {} needs an estimated {} bytes, "
                                             "more than the ",
                                             entry.node_count, entry.estimate);
        EXPECT_EQ(text.substr(0, head.size()), head);
        EXPECT_TRUE(text.ends_with(" bytes of memory of this machine")) << text;
    }
}

TEST(GraphSageGraph, SelfLoopsJoinEachListOnce) {
    const auto looped = GraphSageGraph::with_self_loops(NeighbourLists::from_lists({{1}, {}, {0, 2}, {0, 4}, {3}}));
    // A node's own id is inserted at its sorted place and is not repeated: {0, 4} becomes {0, 3,
    // 4}, while {0, 2} stays as it is.
    EXPECT_EQ(looped.to_lists(), (Lists{{0, 1}, {1}, {0, 2}, {0, 3, 4}, {3, 4}}));
    const auto graph = GraphSageGraph::create(3, {{2, 2}, {2, 0}});
    EXPECT_EQ(GraphSageGraph::with_self_loops(graph.neighbors()).to_lists(), (Lists{{0}, {1}, {0, 2}}));
    EXPECT_EQ(graph.neighbors().to_lists(), (Lists{{}, {}, {0, 2}})) << "the graph itself is never changed";
}

}  // namespace
}  // namespace ferrolinde::neural
