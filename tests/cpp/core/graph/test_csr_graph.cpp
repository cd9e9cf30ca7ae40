/*
 * Tests the CSR graph type and the graph penalties built on it. create is fed a table of malformed
 * inputs whose expected messages fix the order in which its checks run. from_edges is checked for
 * how it filters and orders edges. The split penalty, the Laplacian quadratic form and the leaf
 * smoothing checks are compared against hand-computed values. A graph filled in field by field
 * must be refused rather than read past its node range.
 */
#include <limits>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/graph/csr_graph.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

TEST(CsrGraph, CreateMessagesInOrder) {
    struct Case {
        std::uint64_t nodes;
        std::vector<std::uint64_t> indptr;
        std::vector<std::uint64_t> indices;
        std::vector<double> weights;
        std::string message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case fails one check while passing the ones run before it. With two indices, indptr {0,
    // 2, 1} passes the endpoint check and reaches the monotonicity check. The same indptr with one
    // index fails the endpoint check first.
    const std::vector<Case> cases = {
        {0, {}, {}, {}, "graph must contain at least one node"},
        {2, {0, 1}, {1}, {1}, "CSR indptr length must equal node_count + 1"},
        {2, {1, 1, 2}, {1, 0}, {1, 1}, "CSR indptr must start at 0 and end at edge count"},
        {2, {0, 1, 2}, {1, 0}, {1}, "CSR indices and weights must have the same length"},
        {2, {0, 2, 1}, {1}, {1}, "CSR indptr must be non-decreasing"},
        {2, {0, 2, 1}, {1, 0}, {1, 1}, "CSR indptr must start at 0 and end at edge count"},
        {3, {0, 2, 1, 2}, {1, 0}, {1, 1}, "CSR indptr must be non-decreasing"},
        {2, {0, 1, 2}, {1, 2}, {1, 1}, "CSR edge index out of node range"},
        {2, {0, 1, 2}, {1, 0}, {1, nan}, "CSR weights must be finite and non-negative"},
        {2, {0, 1, 2}, {1, 0}, {1, -1}, "CSR weights must be finite and non-negative"},
    };
    for (const auto& c : cases) {
        expect_invalid_input([&] { CsrGraph::create(c.nodes, c.indptr, c.indices, c.weights); }, c.message);
    }
    // A single node with no edges is the smallest accepted graph, and a -0.0 weight passes the
    // non-negative check.
    EXPECT_NO_THROW(CsrGraph::create(1, {0, 0}, {}, {}));
    EXPECT_NO_THROW(CsrGraph::create(2, {0, 1, 1}, {1}, {-0.0}));
}

TEST(CsrGraph, FromEdges) {
    // The expected arrays show that zero-weight edges, including the -0.0 self loop, are dropped.
    // The rest are ordered by source and then target, and the two 0 -> 1 edges are kept separately
    // in input order rather than merged.
    const std::vector<CsrGraph::Edge> edges{{0, 2, 1.0}, {0, 1, 2.0}, {1, 0, 0.0}, {0, 1, 3.0}, {2, 2, -0.0}};
    const CsrGraph graph = CsrGraph::from_edges(3, edges);
    EXPECT_EQ(graph.indptr, (std::vector<std::uint64_t>{0, 3, 3, 3}));
    EXPECT_EQ(graph.indices, (std::vector<std::uint64_t>{1, 1, 2}));
    EXPECT_EQ(graph.weights, (std::vector<double>{2.0, 3.0, 1.0}));
    const auto row = graph.row(0);
    EXPECT_EQ(row.targets.size(), 3u);
    // A node index equal to node_count is already out of range.
    expect_invalid_input([&] { graph.row(3); }, "node index out of graph range");
    const std::vector<CsrGraph::Edge> bad{{0, 3, 1.0}};
    expect_invalid_input([&] { CsrGraph::from_edges(3, bad); },
                         "graph edges must reference valid nodes with finite non-negative weights");
    expect_invalid_input([&] { CsrGraph::from_edges(0, {}); }, "graph must contain at least one node");
}

TEST(GraphSplitPenalty, HandComputation) {
    // 0 <-> 1 weight 2 (both directions), 1 -> 2 weight 1 (one direction), a self loop on 2.
    const CsrGraph graph = CsrGraph::create(3, {0, 1, 3, 4}, {1, 0, 2, 2}, {2.0, 2.0, 1.0, 5.0});
    const std::vector<double> values{1.0, 4.0, 6.0};
    // 0.5 * (2*9 + 2*9 + 1*4 + 5*0) = 20; lambda 0.5 -> 10.
    EXPECT_DOUBLE_EQ(graph_split_penalty(GraphSplitRegularization{graph, 0.5}, values), 10.0);
    // The quadratic form is the unscaled sum, so it is twice the penalty taken at lambda 0.5.
    EXPECT_DOUBLE_EQ(laplacian_quadratic_form(GraphLaplacian(graph), values), 20.0);
    // Each degree is the sum of a node's outgoing weights, with the self loop on node 2 included
    // in full.
    EXPECT_EQ(GraphLaplacian(graph).degrees, (std::vector<double>{2.0, 3.0, 5.0}));

    const std::vector<double> with_nan{1.0, std::numeric_limits<double>::quiet_NaN(), 0.0};
    // At lambda 0 the penalty is 0 without the values being checked, so the NaN passes, while a
    // positive lambda validates them.
    EXPECT_EQ(graph_split_penalty(GraphSplitRegularization{graph, 0.0}, with_nan), 0.0);
    expect_invalid_input([&] { graph_split_penalty(GraphSplitRegularization{graph, 1.0}, with_nan); },
                         "graph values must be finite");
    // Unlike the NaN check, the row-count check still runs at lambda 0.
    expect_invalid_input([&] { graph_split_penalty(GraphSplitRegularization{graph, 0.0}, std::vector<double>{1.0}); },
                         "graph split regularization node_count 3 must match training row count 1");
    expect_invalid_input([&] { graph_split_penalty(GraphSplitRegularization{graph, -1.0}, values); },
                         "graph split regularization lambda must be finite and non-negative");
    // A lambda of -0.0 counts as non-negative.
    EXPECT_NO_THROW(graph_split_penalty(GraphSplitRegularization{graph, -0.0}, values));
}

TEST(GraphLeafSmoothing, Checks) {
    const CsrGraph graph = CsrGraph::create(2, {0, 1, 2}, {1, 0}, {1.0, 1.0});
    expect_invalid_input([&] { GraphLeafSmoothing::create(graph, 3, -1.0); },
                         "graph leaf smoothing lambda must be finite and non-negative");
    const auto smoothing = GraphLeafSmoothing::create(graph, 0, 1.0);
    // check_rows compares the graph's node count with the training row count.
    EXPECT_NO_THROW(smoothing.check_rows(2));
    expect_invalid_input([&] { smoothing.check_rows(3); },
                         "graph leaf smoothing node_count 2 must match training row count 3");
}

}  // namespace
}  // namespace ferrolinde::core

namespace ferrolinde::core {
namespace {

TEST(GraphSplitPenalty, UnvalidatedGraphIsRefusedNotRead) {
    // A graph assembled field by field (as a model file reader does) with an index past the nodes.
    const CsrGraph broken{2, {0, 1, 2}, {1, 5}, {1.0, 1.0}};
    const std::vector<double> values{1.0, 2.0};
    // With a positive lambda the graph is validated first and create's message is reported. At
    // lambda 0 the result is 0 and the broken graph is accepted.
    testing::expect_invalid_input([&] { graph_split_penalty(GraphSplitRegularization{broken, 1.0}, values); },
                                  "CSR edge index out of node range");
    EXPECT_EQ(graph_split_penalty(GraphSplitRegularization{broken, 0.0}, values), 0.0);
    // A node count of 2^64 - 1 makes node_count + 1 wrap to 0. This must still be reported as a
    // length mismatch rather than taken as a match for the empty indptr.
    testing::expect_invalid_input([] { weighted_degrees(CsrGraph{~std::uint64_t{0}, {}, {}, {}}); },
                                  "CSR indptr length must equal node_count + 1");
    // Two nodes need three indptr entries, so two entries are one short.
    testing::expect_invalid_input([&] { weighted_degrees(CsrGraph{2, {0, 3}, {}, {}}); },
                                  "CSR indptr length must equal node_count + 1");
}

}  // namespace
}  // namespace ferrolinde::core
