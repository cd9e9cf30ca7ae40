/*
 * Validates and builds compressed-sparse-row graphs and evaluates the Laplacian quantities used by
 * the graph regularisers. Node n's edges occupy positions indptr[n] to indptr[n + 1] of indices
 * and weights. Entry points that index a graph validate it first, or, for the Laplacian overload,
 * rely on the validation done at construction; quadratic_form assumes one of these has happened.
 * The to_json_value methods turn the graph and its regulariser records into JSON objects, with
 * non-finite numbers written as null.
 */
#include "core/graph/csr_graph.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/json_value_form.hpp"

namespace ferrolinde::core {

namespace {

// NaN fails both tests, so NaN weights and lambdas are rejected along with negatives and
// infinities.
bool finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

// The Laplacian quadratic form over a graph already known to be consistent.
double quadratic_form(const CsrGraph& graph, std::span<const double> values) {
    // The graph is not checked here; both callers ensure it was validated, so indptr and indices
    // stay in range. The values are checked on every call.
    if (values.size() != graph.node_count) throw_invalid_input("graph value count must match node_count");
    for (double value : values) {
        if (!std::isfinite(value)) throw_invalid_input("graph values must be finite");
    }
    double sum = 0.0;
    for (std::size_t node = 0; node < graph.node_count; ++node) {
        const auto begin = static_cast<std::size_t>(graph.indptr[node]);
        const auto end = static_cast<std::size_t>(graph.indptr[node + 1]);
        for (std::size_t edge = begin; edge < end; ++edge) {
            const double d = values[node] - values[static_cast<std::size_t>(graph.indices[edge])];
            sum += graph.weights[edge] * (d * d);
        }
    }
    // Each stored edge counts once, so a symmetric graph holding both i->j and j->i counts every
    // pair twice and the half gives the sum over pairs: weight 2 both ways between values 1 and 3
    // gives 8 + 8 = 16, halved to 8.
    return 0.5 * sum;
}

}  // namespace

void CsrGraph::validate() const {
    // The checks run in this order so the error names the first broken rule; the loops below index
    // only after the lengths are known to agree.
    if (node_count == 0) throw_invalid_input("graph must contain at least one node");
    // The empty test comes first so that size() - 1 cannot wrap around.
    if (indptr.empty() || indptr.size() - 1 != node_count) {
        throw_invalid_input("CSR indptr length must equal node_count + 1");
    }
    // Only the ends are checked here; with the non-decreasing loop below this keeps every row's
    // range inside indices and weights.
    if (indptr.front() != 0 || indptr.back() != indices.size()) {
        throw_invalid_input("CSR indptr must start at 0 and end at edge count");
    }
    if (indptr.back() != weights.size()) throw_invalid_input("CSR indices and weights must have the same length");
    for (std::size_t index = 1; index < indptr.size(); ++index) {
        if (indptr[index] < indptr[index - 1]) throw_invalid_input("CSR indptr must be non-decreasing");
    }
    for (std::uint64_t index : indices) {
        if (index >= node_count) throw_invalid_input("CSR edge index out of node range");
    }
    for (double weight : weights) {
        if (!finite_non_negative(weight)) throw_invalid_input("CSR weights must be finite and non-negative");
    }
}

CsrGraph CsrGraph::create(std::uint64_t node_count, std::vector<std::uint64_t> indptr,
                          std::vector<std::uint64_t> indices, std::vector<double> weights) {
    CsrGraph graph{node_count, std::move(indptr), std::move(indices), std::move(weights)};
    graph.validate();
    return graph;
}

CsrGraph CsrGraph::from_edges(std::uint64_t node_count, std::span<const Edge> edges) {
    for (const auto& edge : edges) {
        // Every edge is checked before any is stored, so one bad edge fails the whole call.
        if (!finite_non_negative(edge.weight) || edge.source >= node_count || edge.target >= node_count) {
            throw_invalid_input("graph edges must reference valid nodes with finite non-negative weights");
        }
    }
    std::vector<std::vector<std::pair<std::uint64_t, double>>> lists(static_cast<std::size_t>(node_count));
    for (const auto& edge : edges) {
        // Zero weights pass the check above but are not stored; a repeated source-target pair is
        // kept as separate entries.
        if (edge.weight == 0.0) continue;
        lists[static_cast<std::size_t>(edge.source)].emplace_back(edge.target, edge.weight);
    }
    std::vector<std::uint64_t> indptr{0};
    std::vector<std::uint64_t> indices;
    std::vector<double> weights;
    for (auto& list : lists) {
        // Stable, so edges to the same target keep their input order.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [target, weight] : list) {
            indices.push_back(target);
            weights.push_back(weight);
        }
        // Pushed once per node after its edges, giving node_count + 1 entries starting at 0.
        indptr.push_back(indices.size());
    }
    // create validates again; this is what rejects node_count 0 with "graph must contain at least
    // one node".
    return create(node_count, std::move(indptr), std::move(indices), std::move(weights));
}

CsrGraph::RowView CsrGraph::row(std::uint64_t node) const {
    if (node >= node_count) throw_invalid_input("node index out of graph range");
    const auto begin = static_cast<std::size_t>(indptr[static_cast<std::size_t>(node)]);
    const auto end = static_cast<std::size_t>(indptr[static_cast<std::size_t>(node) + 1]);
    return RowView{std::span<const std::uint64_t>(indices).subspan(begin, end - begin),
                   std::span<const double>(weights).subspan(begin, end - begin)};
}

std::vector<double> weighted_degrees(const CsrGraph& graph) {
    graph.validate();
    std::vector<double> degrees(static_cast<std::size_t>(graph.node_count), 0.0);
    for (std::size_t node = 0; node < degrees.size(); ++node) {
        double sum = 0.0;
        // Out-degree: only the node's own row is summed, so in a directed graph incoming weights
        // are not counted.
        for (auto edge = graph.indptr[node]; edge < graph.indptr[node + 1]; ++edge) sum += graph.weights[edge];
        degrees[node] = sum;
    }
    return degrees;
}

// degrees is initialised from the graph member, which works because graph is declared first;
// weighted_degrees validates, so construction throws on an invalid graph.
GraphLaplacian::GraphLaplacian(CsrGraph graph_in) : graph(std::move(graph_in)), degrees(weighted_degrees(graph)) {}

double laplacian_quadratic_form(const GraphLaplacian& laplacian, std::span<const double> values) {
    // No validation here: the graph was validated when the Laplacian was constructed.
    return quadratic_form(laplacian.graph, values);
}

double laplacian_quadratic_form(const CsrGraph& graph, std::span<const double> values) {
    graph.validate();
    return quadratic_form(graph, values);
}

GraphLeafSmoothing GraphLeafSmoothing::create(CsrGraph graph, std::uint64_t iterations, double lambda) {
    // iterations are stored as given and the graph is not validated here.
    if (!finite_non_negative(lambda)) throw_invalid_input("graph leaf smoothing lambda must be finite and non-negative");
    return GraphLeafSmoothing{std::move(graph), lambda, iterations};
}

void GraphLeafSmoothing::check_rows(std::uint64_t rows) const {
    if (rows != graph.node_count) {
        throw_invalid_input(fmt::format("graph leaf smoothing node_count {} must match training row count {}",
                                        graph.node_count, rows));
    }
    // lambda is checked again because the fields can be set directly, bypassing create.
    if (!finite_non_negative(lambda)) throw_invalid_input("graph leaf smoothing lambda must be finite and non-negative");
}

double graph_split_penalty(const GraphSplitRegularization& regularization, std::span<const double> values) {
    const CsrGraph& graph = regularization.graph;
    if (values.size() != graph.node_count) {
        throw_invalid_input(fmt::format("graph split regularization node_count {} must match training row count {}",
                                        graph.node_count, values.size()));
    }
    if (!finite_non_negative(regularization.lambda)) {
        throw_invalid_input("graph split regularization lambda must be finite and non-negative");
    }
    // The count and lambda checks come before this shortcut, so they apply even at lambda 0; the
    // graph itself is validated only past it.
    if (regularization.lambda == 0.0) return 0.0;
    // The degrees play no part in the quadratic form, so the graph is read in place rather than
    // copied into a Laplacian for every candidate.
    return regularization.lambda * laplacian_quadratic_form(graph, values);
}

}  // namespace ferrolinde::core

namespace ferrolinde::core {

json::Value CsrGraph::to_json_value() const {
    json::Value::Object object;
    object.emplace("node_count", json::Value(node_count));
    // integer_array deduces Integer from a span, so the template argument is given explicitly for
    // the vector.
    object.emplace("indptr", detail::integer_array<std::uint64_t>(indptr));
    object.emplace("indices", detail::integer_array<std::uint64_t>(indices));
    object.emplace("weights", detail::number_array(weights));
    return json::Value(std::move(object));
}

json::Value GraphSplitRegularization::to_json_value() const {
    json::Value::Object object;
    object.emplace("graph", graph.to_json_value());
    object.emplace("lambda", detail::number_or_null(lambda));
    return json::Value(std::move(object));
}

json::Value GraphLeafSmoothing::to_json_value() const {
    json::Value::Object object;
    object.emplace("graph", graph.to_json_value());
    object.emplace("lambda", detail::number_or_null(lambda));
    object.emplace("iterations", json::Value(iterations));
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
