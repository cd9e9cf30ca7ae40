#pragma once

// Sparse-set rows of cell identifiers: each row is sorted ascending without repeats, the form the
// sparse-set feature columns of the boosted models take. List work runs in fixed parallel chunks
// and is gathered in input order, so results do not depend on the number of threads.

#include <cstdint>
#include <span>
#include <vector>

namespace ferrolinde::core::geo {

using SparseRow = std::vector<std::uint64_t>;

// Every value and, per parent resolution in order, its scaffold parent; all sorted, repeats
// dropped. Every parent resolution must be below `resolution` (checked before any work).
SparseRow expand_h3_sparse_set(std::span<const std::uint64_t> values, std::uint8_t resolution,
                               std::span<const std::uint8_t> parent_resolutions);

// The child and its parents, sorted, repeats dropped.
SparseRow assemble_sparse_row(std::uint64_t child, std::span<const std::uint64_t> parents);

// Row i holds child i and entry i of every parent column. Every column must have one entry per
// child: "parent cell column has {} rows, expected {}" names the first that does not.
std::vector<SparseRow> assemble_sparse_column(std::span<const std::uint64_t> children,
                                              std::span<const std::vector<std::uint64_t>> parent_columns);

// The cells of one route, sorted, repeats dropped; "route cell row {} must contain at least one
// cell" when there are none.
SparseRow assemble_route_sparse_row(std::uint64_t row_index, std::span<const std::uint64_t> cells);

// assemble_route_sparse_row over every route, in parallel; the routes are checked before any row
// is built, so the error names the first empty route.
std::vector<SparseRow> assemble_route_sparse_rows(std::span<const std::vector<std::uint64_t>> routes);

}  // namespace ferrolinde::core::geo
