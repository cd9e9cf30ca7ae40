#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "neural/embedding/embedding_table.hpp"
#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/standalone/standalone_booster.hpp"

// The feature rows the standalone regressors train and predict on: optional dense columns first,
// then the embeddings of each row's node (node mode) or node pair (pair mode), or of each row's id.
namespace ferrolinde::neural {

using FeatureRows = std::vector<std::vector<double>>;

// The rows of a graph regressor's request: one node per row, a second node per row in pair mode,
// and optional dense columns.
struct GraphRegressionRows {
    std::vector<std::uint64_t> row_nodes;
    std::optional<std::vector<std::uint64_t>> row_targets;  // present: pair mode
    std::optional<DenseRows> dense;
};

// Row i: dense row i, then the embedding of s = row_nodes[i]; in pair mode also the embedding of
// t = row_targets[i], |s − t| and s × t element-wise (single-precision arithmetic, widened after).
// Refuses, in this order: "dense length {} does not match row_nodes length {}", "row_targets
// length {} does not match row_nodes length {}", then the first row, in row order, whose node
// ("row node id exceeds fitted node count") or target ("row target id exceeds fitted node count")
// is not below the number of embedding rows, and rows too large for the machine's memory.
FeatureRows build_graph_regression_rows(const FloatRowList& embeddings, const GraphRegressionRows& rows);

// Row i: dense row i, then the table's vector of ids[i] (its fallback vector for an id without a
// row). Refuses "dense length {} does not match ids length {}" and rows too large for memory.
FeatureRows build_embedding_regression_rows(const EmbeddingTable& table, std::span<const std::uint64_t> ids,
                                            const std::optional<DenseRows>& dense);

}  // namespace ferrolinde::neural
