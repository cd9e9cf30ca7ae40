/*
 * Smooths values over a weighted CSR graph by Jacobi sweeps of (I + lambda L) x = v, and uses that
 * to pull the constant leaf values of a grown tree toward each other. smooth_graph_values runs the
 * sweeps. It computes neighbour sums itself in f64, or, for enough work on a non-cpu backend,
 * through the accelerator in f32 with indices narrowed by to_accelerator_csr_indices.
 * smooth_tree_leaves routes every training row to its leaf with row_leaf_indices. It then folds
 * the row graph into a leaf graph whose edge weights add up the row edges crossing between two
 * leaves, smooths the leaf values over it, and writes them back in leaf order.
 */
#include "core/booster/graph_smoothing.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/booster/tree_routines.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"

namespace ferrolinde::core {

namespace {

// Threshold on edges times sweeps below which the accelerator is not used: 1000 edges and 16
// sweeps give 16000 and stay on the CPU, while 17 sweeps give 17000 and qualify.
constexpr std::uint64_t accelerated_minimum = 16384;

bool is_large(std::uint64_t edges, std::uint64_t iterations) {
    std::uint64_t product = 0;
    // A product that overflows 64 bits is certainly above the threshold, so overflow counts as
    // large instead of wrapping to a small number.
    if (__builtin_mul_overflow(edges, iterations, &product)) return true;
    return product >= accelerated_minimum;
}

// Returns the left-to-right index of the leaf a row reaches. Each time the walk turns right, every
// leaf of the left subtree comes before the target, so their count is added. With a three-leaf
// left subtree, a row that goes right at the root and then left into a leaf gets 3.
std::uint64_t leaf_number(const Node& root, const FeatureMatrix& features, std::size_t row) {
    const Node* node = &root;
    std::uint64_t number = 0;
    while (const auto* branch = node->get_if<Node::Branch>()) {
        if (branch->split.goes_left(features, row)) {
            node = branch->left.get();
        } else {
            number += count_leaves(*branch->left);
            node = branch->right.get();
        }
    }
    return number;
}

}  // namespace

// One value above the u32 maximum aborts the whole conversion with an invalid-input error, so
// truncated offsets never reach the accelerator.
std::vector<std::uint32_t> to_accelerator_csr_indices(std::span<const std::uint64_t> values) {
    std::vector<std::uint32_t> out;
    out.reserve(values.size());
    for (std::uint64_t value : values) {
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            throw_invalid_input("graph is too large for accelerator CSR indices");
        }
        out.push_back(static_cast<std::uint32_t>(value));
    }
    return out;
}

std::vector<double> smooth_graph_values(std::span<const double> values, double lambda,
                                        std::uint64_t iterations, const GraphLaplacian& laplacian,
                                        std::optional<std::string_view> backend) {
    const CsrGraph& graph = laplacian.graph;
    if (values.size() != graph.node_count) throw_invalid_input("graph value count must match node_count");
    for (double value : values) {
        if (!std::isfinite(value)) throw_invalid_input("graph values must be finite");
    }
    if (!std::isfinite(lambda) || lambda < 0.0) {
        throw_invalid_input("graph smoothing lambda must be finite and non-negative");
    }
    // With lambda zero every update reduces to the input value, and with no sweeps nothing
    // changes, so both return an unchanged copy without selecting a backend.
    if (lambda == 0.0 || iterations == 0) return {values.begin(), values.end()};

    accelerator::BackendSelection selection;
    try {
        selection = accelerator::select_backend_for_operation(
            backend, accelerator::AcceleratorOperation::CsrDiffusion);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.what());
    }
    // A "cpu" selection always stays in f64 here, so a smoothed value never depends on how large
    // the graph it came with was.
    const bool accelerated = selection.selected != "cpu" && is_large(graph.edge_count(), iterations);

    // The f32 copies of the graph are built once before the sweeps; only the current values are
    // converted again in each sweep.
    std::vector<std::uint32_t> offsets32;
    std::vector<std::uint32_t> indices32;
    std::vector<float> weights32;
    std::vector<float> current32;
    if (accelerated) {
        offsets32 = to_accelerator_csr_indices(graph.indptr);
        indices32 = to_accelerator_csr_indices(graph.indices);
        weights32.assign(graph.weights.begin(), graph.weights.end());
        current32.resize(values.size());
    }

    const std::size_t nodes = values.size();
    std::vector<double> current(values.begin(), values.end());
    std::vector<double> next(nodes);
    // Receives the accelerator's per-node neighbour sums for the current sweep; filled only on the
    // accelerated path.
    std::vector<float> sums32;
    for (std::uint64_t sweep = 0; sweep < iterations; ++sweep) {
        base::check_interrupt();  // any sweep count is accepted; a long run stops at Ctrl-C
        if (accelerated) {
            for (std::size_t node = 0; node < nodes; ++node) current32[node] = static_cast<float>(current[node]);
            try {
                sums32 = accelerator::dispatch_csr_diffusion(selection, offsets32, indices32, weights32, 1,
                                                             current32);
            } catch (const accelerator::AcceleratorError& error) {
                throw_invalid_input(error.what());
            }
        }
        for (std::size_t node = 0; node < nodes; ++node) {
            const double degree = laplacian.degrees[node];
            // A node whose degree is not positive keeps its current value, which starts as its
            // input value, so it passes through every sweep unchanged.
            if (degree <= 0.0) {
                next[node] = current[node];
                continue;
            }
            double neighbour_sum = 0.0;
            if (accelerated) {
                neighbour_sum = static_cast<double>(sums32[node]);
            } else {
                for (std::uint64_t edge = graph.indptr[node]; edge < graph.indptr[node + 1]; ++edge) {
                    neighbour_sum += graph.weights[edge] * current[graph.indices[edge]];
                }
            }
            // The update is anchored to the original value, not to the previous sweep's. For
            // lambda 1, input 2, degree 2 and neighbour sum 4, the new value is (4 + 2) / (2 + 1)
            // = 2.
            next[node] = (lambda * neighbour_sum + values[node]) / (lambda * degree + 1.0);
        }
        // After the swap, `current` holds this sweep's values, which the next sweep reads and the
        // function finally returns.
        std::swap(current, next);
    }
    return current;
}

std::vector<std::uint64_t> row_leaf_indices(const Tree& tree, const FeatureMatrix& features,
                                            std::size_t rows) {
    // Each row is routed on its own, in parallel chunks of 4096 rows.
    return base::parallel_map<std::uint64_t>(rows, 4096, [&](std::size_t row) {
        return leaf_number(tree.root, features, row);
    });
}

void smooth_tree_leaves(Tree& tree, const FeatureMatrix& features, const GraphLeafSmoothing& smoothing,
                        const accelerator::BackendSelection& selection) {
    const std::size_t rows = features.rows();
    if (rows != smoothing.graph.node_count) {
        throw_invalid_input(fmt::format("graph leaf smoothing node_count {} must match training row count {}",
                                        smoothing.graph.node_count, rows));
    }
    if (!std::isfinite(smoothing.lambda) || smoothing.lambda < 0.0) {
        throw_invalid_input("graph leaf smoothing lambda must be finite and non-negative");
    }
    // Returns before any work, leaving the tree as grown.
    if (smoothing.lambda == 0.0 || smoothing.iterations == 0) return;

    std::vector<double> leaf_values;
    constant_leaf_values(tree.root, leaf_values);
    // With fewer than two constant leaves there is no pair of leaves to smooth between.
    if (leaf_values.size() < 2) return;

    const auto leaf_of_row = row_leaf_indices(tree, features, rows);
    if (leaf_of_row.size() != smoothing.graph.node_count) {
        throw_invalid_input("row graph node_count must match row leaf assignment count");
    }

    // Ordered by (leaf a, leaf b) so the leaf graph is built the same way on every run.
    std::map<std::pair<std::uint64_t, std::uint64_t>, double> leaf_edges;
    const CsrGraph& row_graph = smoothing.graph;
    // The row graph is indexed directly below, so its offsets and each edge are checked against
    // the graph's sizes before use.
    FL_ENSURE(row_graph.indptr.size() == rows + 1, "row graph offsets do not match its node count");
    for (std::size_t row = 0; row < rows; ++row) {
        const std::uint64_t a = leaf_of_row[row];
        for (std::uint64_t edge = row_graph.indptr[row]; edge < row_graph.indptr[row + 1]; ++edge) {
            FL_ENSURE(edge < row_graph.indices.size() && edge < row_graph.weights.size() &&
                          row_graph.indices[edge] < rows,
                      "row graph edge outside the graph");
            const std::uint64_t b = leaf_of_row[row_graph.indices[edge]];
            // An edge between two rows of the same leaf would become a self-loop, so it is
            // dropped.
            if (a == b) continue;
            // Adds the weights of all row edges from leaf a to leaf b. Two row edges of weights
            // 0.5 and 1 crossing from leaf 0 to leaf 2 give one leaf edge (0, 2) of weight 1.5.
            // Each direction is its own key.
            leaf_edges[{a, b}] += row_graph.weights[edge];
        }
    }
    std::vector<CsrGraph::Edge> edges;
    edges.reserve(leaf_edges.size());
    for (const auto& [key, weight] : leaf_edges) edges.push_back({key.first, key.second, weight});
    // The leaf graph has as many nodes as there are constant leaf values.
    GraphLaplacian laplacian(CsrGraph::from_edges(leaf_values.size(), edges));

    // Only the selected backend's name is passed, so smooth_graph_values makes its own selection
    // for the diffusion operation.
    const auto smoothed = smooth_graph_values(leaf_values, smoothing.lambda, smoothing.iterations,
                                              laplacian, selection.selected);
    std::size_t position = 0;
    // The smoothed values are written back starting from the first one, in the traversal the
    // values were collected with.
    set_constant_leaf_values(tree.root, smoothed, position);
}

}  // namespace ferrolinde::core
