#pragma once

#include <cstdint>
#include <span>
#include <tuple>
#include <vector>
#include "json/value.hpp"

namespace ferrolinde::core {

// Weighted directed graph in compressed sparse rows. A plain record: a graph read from a model
// file is unchecked until a fit validates it; `create` and `from_edges` validate.
struct CsrGraph {
    std::uint64_t node_count = 0;
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint64_t> indices;
    std::vector<double> weights;

    // Validates and takes the arrays; throws CoreError::InvalidInput.
    static CsrGraph create(std::uint64_t node_count, std::vector<std::uint64_t> indptr,
                           std::vector<std::uint64_t> indices, std::vector<double> weights);

    // The checks of `create` on a graph built field by field (e.g. read from a model file, which
    // is not validated on reading); every graph operation runs them before indexing.
    void validate() const;

    struct Edge {
        std::uint64_t source = 0;
        std::uint64_t target = 0;
        double weight = 0.0;
    };
    // Zero-weight edges dropped, each node's edges stably sorted by target, not mirrored.
    static CsrGraph from_edges(std::uint64_t node_count, std::span<const Edge> edges);

    struct RowView {
        std::span<const std::uint64_t> targets;
        std::span<const double> weights;
    };
    // Throws CoreError::InvalidInput "node index out of graph range" for node >= node_count.
    RowView row(std::uint64_t node) const;

    std::size_t edge_count() const noexcept { return indices.size(); }

    // {"indices", "indptr", "node_count", "weights"} (a sorted map; non-finite weights as null).
    json::Value to_json_value() const;

    friend bool operator==(const CsrGraph&, const CsrGraph&) = default;
};

// Per node, the sum of its row's weights in storage order.
std::vector<double> weighted_degrees(const CsrGraph& graph);

struct GraphLaplacian {
    CsrGraph graph;
    std::vector<double> degrees;

    explicit GraphLaplacian(CsrGraph graph);
};

// 0.5 * sum over stored edges (i -> j, w) of w * (v[i] - v[j])^2; throws CoreError::InvalidInput
// (the CsrGraph overload validates the graph first).
double laplacian_quadratic_form(const GraphLaplacian& laplacian, std::span<const double> values);
double laplacian_quadratic_form(const CsrGraph& graph, std::span<const double> values);

// Split penalty over the training rows' graph.
struct GraphSplitRegularization {
    CsrGraph graph;
    double lambda = 0.0;
    json::Value to_json_value() const;
    friend bool operator==(const GraphSplitRegularization&, const GraphSplitRegularization&) = default;
};

// Laplacian smoothing of every new tree's leaf values.
struct GraphLeafSmoothing {
    CsrGraph graph;
    double lambda = 0.0;
    std::uint64_t iterations = 0;

    // Checks lambda (iterations are not checked); throws CoreError::InvalidInput.
    static GraphLeafSmoothing create(CsrGraph graph, std::uint64_t iterations, double lambda);
    // Checks node_count against the training rows, then lambda.
    void check_rows(std::uint64_t rows) const;

    json::Value to_json_value() const;

    friend bool operator==(const GraphLeafSmoothing&, const GraphLeafSmoothing&) = default;
};

// lambda * Laplacian quadratic form of the per-row values `values` (one per training row).
// Throws CoreError::InvalidInput; lambda = 0 gives 0 without reading the values.
double graph_split_penalty(const GraphSplitRegularization& regularization,
                           std::span<const double> values);

}  // namespace ferrolinde::core
