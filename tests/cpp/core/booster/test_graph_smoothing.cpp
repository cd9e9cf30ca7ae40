/*
 * Tests graph smoothing on plain node values and on the leaf values of a fitted tree.
 * smooth_graph_values is checked against hand-worked sweeps, a dense Eigen direct solve, an
 * independent double-precision loop and, when an adapter exists, the CPU result within
 * single-precision tolerance; its input errors are checked by message. The tree tests route six
 * one-feature rows through a three-leaf tree, fold a row graph onto the leaves with
 * smooth_tree_leaves, and read the results back in leaf order with constant_leaf_values.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/booster/graph_smoothing.hpp"
#include "core/booster/tree_routines.hpp"
#include "core/data/matrix.hpp"
#include "core/webgpu_opt_in.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using Edges = std::vector<CsrGraph::Edge>;

// Two nodes joined in both directions with weight 1, so each node has degree 1.
CsrGraph two_nodes() { return CsrGraph::from_edges(2, Edges{{0, 1, 1.0}, {1, 0, 1.0}}); }

TEST(SmoothGraphValues, WorkedSweeps) {
    const GraphLaplacian laplacian(two_nodes());
    const std::vector<double> values{0, 1};
    // With lambda 1, one sweep gives node 0 = (1*1 + 0) / (1 + 1) = 0.5 and node 1 = (1*0 + 1) / 2
    // = 0.5.
    EXPECT_EQ(smooth_graph_values(values, 1.0, 1, laplacian, "cpu"), (std::vector<double>{0.5, 0.5}));
    // The second sweep starts from (0.5, 0.5) but keeps the original values on the right: node 0 =
    // (0.5 + 0) / 2 = 0.25, node 1 = (0.5 + 1) / 2 = 0.75.
    EXPECT_EQ(smooth_graph_values(values, 1.0, 2, laplacian, "cpu"), (std::vector<double>{0.25, 0.75}));
    // Nothing to do: no backend is selected, so an unknown name is not reported.
    EXPECT_EQ(smooth_graph_values(values, 0.0, 5, laplacian, "no-such-backend"), values);
    // Zero sweeps is the other no-op case and likewise returns the input untouched.
    EXPECT_EQ(smooth_graph_values(values, 1.0, 0, laplacian, "no-such-backend"), values);
}

TEST(SmoothGraphValues, ConvergedJacobiMatchesDirectSolve) {
    // A directed, weighted five-node graph with one isolated node.
    const Edges edges{{0, 1, 1.0}, {1, 0, 0.5}, {1, 2, 2.0}, {2, 3, 1.5}, {3, 1, 0.25}, {2, 0, 0.75}};
    const GraphLaplacian laplacian(CsrGraph::from_edges(5, edges));
    const std::vector<double> values{1.0, -2.0, 0.5, 3.0, 7.0};
    const double lambda = 0.8;
    // 400 sweeps let the iteration settle well inside the 1e-9 tolerance used below.
    const auto smoothed = smooth_graph_values(values, lambda, 400, laplacian, "cpu");

    // Builds I + lambda*L from out-edges only: each edge adds its weight to the source's diagonal
    // and subtracts it at (source, target), so the converged iteration must solve this system.
    Eigen::MatrixXd system = Eigen::MatrixXd::Identity(5, 5);
    for (const auto& edge : edges) {
        system(edge.source, edge.source) += lambda * edge.weight;
        system(edge.source, edge.target) -= lambda * edge.weight;
    }
    const Eigen::VectorXd rhs = Eigen::Map<const Eigen::VectorXd>(values.data(), 5);
    const Eigen::VectorXd direct = system.partialPivLu().solve(rhs);
    for (int node = 0; node < 5; ++node) EXPECT_NEAR(smoothed[node], direct(node), 1e-9) << node;
    // Node 4 has no edges, so its row is the identity and its value must come back exactly.
    EXPECT_EQ(smoothed[4], 7.0);
}

TEST(SmoothGraphValues, CpuSelectionStaysInDoublePrecisionAboveTheGate) {
    // 2 edges x 10000 sweeps is far above 16384 edge-sweeps; with "cpu" the result must still be
    // the f64 Jacobi iteration, written here as an independent loop.
    const GraphLaplacian laplacian(two_nodes());
    const std::vector<double> values{0.1, 0.7};
    const auto smoothed = smooth_graph_values(values, 0.3, 10000, laplacian, "cpu");
    double a = 0.1;
    double b = 0.7;
    for (int sweep = 0; sweep < 10000; ++sweep) {
        // Each sweep sets a node to (lambda * weighted neighbour sum + original value) / (lambda *
        // degree + 1). Both next values are computed before either is stored, so every sweep reads
        // only the previous sweep; EXPECT_EQ below asks for exact equality with this loop.
        const double next_a = (0.3 * b + 0.1) / (0.3 + 1.0);
        const double next_b = (0.3 * a + 0.7) / (0.3 + 1.0);
        a = next_a;
        b = next_b;
    }
    EXPECT_EQ(smoothed, (std::vector<double>{a, b}));
}

TEST(SmoothGraphValues, Errors) {
    const GraphLaplacian laplacian(two_nodes());
    expect_invalid_input([&] { smooth_graph_values(std::vector<double>{1}, 1, 1, laplacian, "cpu"); },
                         "graph value count must match node_count");
    expect_invalid_input([&] { smooth_graph_values(std::vector<double>{1, NAN}, 1, 1, laplacian, "cpu"); },
                         "graph values must be finite");
    expect_invalid_input([&] { smooth_graph_values(std::vector<double>{1, 2}, -1, 1, laplacian, "cpu"); },
                         "graph smoothing lambda must be finite and non-negative");
    expect_invalid_input([&] { smooth_graph_values(std::vector<double>{1, 2}, 1, 1, laplacian, "bogus"); },
                         "unknown compute backend bogus; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
    // 4294967296 is one past the largest 32-bit unsigned value, so conversion must fail.
    expect_invalid_input([] { to_accelerator_csr_indices(std::vector<std::uint64_t>{1, 4294967296ull}); },
                         "graph is too large for accelerator CSR indices");
    // The largest 32-bit value still fits and is carried over unchanged.
    EXPECT_EQ(to_accelerator_csr_indices(std::vector<std::uint64_t>{0, 4294967295ull}),
              (std::vector<std::uint32_t>{0, 4294967295u}));
}

TEST(SmoothGraphValues, WebGpuSweepsAgreeWithTheCpuInSinglePrecision) {
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter in this process";
    // A ring of 200 nodes (400 edges) over 50 sweeps: 20000 edge-sweeps, above the gate.
    Edges edges;
    for (std::uint64_t node = 0; node < 200; ++node) {
        edges.push_back({node, (node + 1) % 200, 1.0});
        edges.push_back({(node + 1) % 200, node, 0.5});
    }
    const GraphLaplacian laplacian(CsrGraph::from_edges(200, edges));
    std::vector<double> values(200);
    // Sine values give distinct, smoothly varying node values across the ring.
    for (std::size_t node = 0; node < 200; ++node) values[node] = std::sin(0.1 * static_cast<double>(node));
    const auto gpu = smooth_graph_values(values, 0.7, 50, laplacian, "webgpu");
    const auto reference = smooth_graph_values(values, 0.7, 50, laplacian, "cpu");
    // A 1e-5 tolerance leaves room for the single-precision rounding the test name expects from
    // WebGPU.
    for (std::size_t node = 0; node < 200; ++node) EXPECT_NEAR(gpu[node], reference[node], 1e-5);
}

// Rows 0..5 with one feature; the tree sends x <= 2.5 left, then splits the right side at 4.5:
// leaves 0 (rows 0-2, value 1), 1 (rows 3-4, value 2), 2 (row 5, value 10).
Tree three_leaf_tree() {
    Node right = Node::Branch{Split::Axis{0, 4.5, true}, Node(Node::Leaf{2.0, 2, 0}), Node(Node::Leaf{10.0, 1, 0}), 1, 3};
    return Tree{Node::Branch{Split::Axis{0, 2.5, true}, Node(Node::Leaf{1.0, 3, 0}), std::move(right), 1, 6}};
}

FeatureMatrix six_rows() { return FeatureMatrix(6, 1, std::vector<double>{0, 1, 2, 3, 4, 5}); }

TEST(SmoothTreeLeaves, FoldsTheRowGraphOntoLeaves) {
    const auto matrix = six_rows();
    Tree tree = three_leaf_tree();
    // Leaves are numbered left to right, matching the row layout in the tree comment above.
    EXPECT_EQ(row_leaf_indices(tree, matrix, 6), (std::vector<std::uint64_t>{0, 0, 0, 1, 1, 2}));
    // Row edges: 2->3 (w 1) and 3->2 (w 1) join leaves 0 and 1 both ways; 0->1 stays inside leaf 0;
    // 5->4 (w 2) links leaf 2 to leaf 1 in one direction only.
    const auto graph = CsrGraph::from_edges(6, Edges{{2, 3, 1.0}, {3, 2, 1.0}, {0, 1, 5.0}, {5, 4, 2.0}});
    const auto smoothing = GraphLeafSmoothing::create(graph, 1, 1.0);
    const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
    // An explicit CPU selection keeps the leaf smoothing on the CPU.
    smooth_tree_leaves(tree, matrix, smoothing, cpu);
    std::vector<double> values;
    // Leaf values are appended in the same left-to-right order as the leaf indices.
    constant_leaf_values(tree.root, values);
    // Leaf 0: (1 + 1*2) / 2; leaf 1: (2 + 1*1) / 2; leaf 2: (10 + 2*2) / (2 + 1).
    EXPECT_EQ(values, (std::vector<double>{1.5, 1.5, 14.0 / 3.0}));
}

TEST(SmoothTreeLeaves, LeavesWithoutOutgoingEdgesKeepTheirValue) {
    const auto matrix = six_rows();
    Tree tree = three_leaf_tree();
    // Only edges into leaf 2's row: leaf 2 has degree 0 in the leaf graph.
    const auto graph = CsrGraph::from_edges(6, Edges{{0, 5, 1.0}});
    smooth_tree_leaves(tree, matrix, GraphLeafSmoothing::create(graph, 3, 1.0), {"cpu", "cpu", {"cpu"}});
    std::vector<double> values;
    constant_leaf_values(tree.root, values);
    // Leaf 2 only receives an edge, so it has no neighbours to average and keeps 10.
    EXPECT_EQ(values[2], 10.0);
    // Leaf 0's row 0 points into leaf 2, so leaf 0 is pulled towards 10 and changes.
    EXPECT_NE(values[0], 1.0);
}

TEST(SmoothTreeLeaves, SingleLeafAndErrors) {
    const auto matrix = six_rows();
    // A tree that is a single leaf holds every row, so every edge stays inside that leaf.
    Tree single{Node(Node::Leaf{4.0, 6, 0})};
    const auto graph = CsrGraph::from_edges(6, Edges{{0, 1, 1.0}});
    smooth_tree_leaves(single, matrix, GraphLeafSmoothing::create(graph, 3, 1.0), {"cpu", "cpu", {"cpu"}});
    // With only one leaf there are no edges between leaves, so the value stays at 4.
    EXPECT_EQ(single.root.get_if<Node::Leaf>()->value, 4.0);
    Tree tree = three_leaf_tree();
    // Five graph nodes against six training rows must be rejected.
    const auto small = CsrGraph::from_edges(5, Edges{});
    // The smoothing is built directly with braces here, and smooth_tree_leaves itself still
    // reports the mismatch.
    expect_invalid_input([&] { smooth_tree_leaves(tree, matrix, GraphLeafSmoothing{small, 1.0, 1}, {"cpu", "cpu", {"cpu"}}); },
                         "graph leaf smoothing node_count 5 must match training row count 6");
    // The NaN in the second field makes smooth_tree_leaves raise the lambda error.
    expect_invalid_input([&] { smooth_tree_leaves(tree, matrix, GraphLeafSmoothing{graph, NAN, 1}, {"cpu", "cpu", {"cpu"}}); },
                         "graph leaf smoothing lambda must be finite and non-negative");
}

}  // namespace
}  // namespace ferrolinde::core
