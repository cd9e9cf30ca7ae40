/*
 * Builds sorted, duplicate-free sparse-set rows of cell identifiers: an H3 set expanded with
 * scaffold parents, rows joining a child with its parent columns, and rows from route cell lists.
 * Work over many items goes through base::parallel_for with each index writing only its own
 * pre-sized slot, and sorting happens afterwards per row, so results do not depend on how chunks
 * are split. Argument checks run before allocation or parallel work.
 */
#include "core/geo/sparse_cell_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/geo/cell_ids.hpp"

namespace ferrolinde::core::geo {

namespace {

// Chunk sizes handed to base::parallel_for for per-value and per-row work; they affect scheduling
// only, not results.
constexpr std::size_t kValueGrain = 8192;
constexpr std::size_t kRowGrain = 2048;

// Sorting first puts repeats next to each other, which std::unique needs; erase then drops the
// leftover tail it leaves.
void sort_unique(SparseRow& row) {
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
}

}  // namespace

SparseRow expand_h3_sparse_set(std::span<const std::uint64_t> values, std::uint8_t resolution,
                               std::span<const std::uint8_t> parent_resolutions) {
    validate_parent_levels(resolution, parent_resolutions, GridKind::H3);
    const std::size_t stride = parent_resolutions.size() + 1;
    // Slot index * stride holds the value and the next slots its parents in parent_resolutions
    // order; two parents give stride 3, so value 2 writes slots 6, 7 and 8. Disjoint slots let
    // chunks write without locks.
    SparseRow emitted(values.size() * stride);
    base::parallel_for(values.size(), kValueGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            std::uint64_t* out = emitted.data() + index * stride;
            out[0] = values[index];
            for (std::size_t parent = 0; parent < parent_resolutions.size(); ++parent) {
                out[parent + 1] = h3_scaffold_parent_id(values[index], resolution, parent_resolutions[parent]);
            }
        }
    });
    // The one sort over the whole buffer undoes the interleaved layout and merges parents shared
    // by several values; an empty values span gives an empty row.
    sort_unique(emitted);
    return emitted;
}

SparseRow assemble_sparse_row(std::uint64_t child, std::span<const std::uint64_t> parents) {
    SparseRow row;
    row.reserve(parents.size() + 1);
    row.push_back(child);
    row.insert(row.end(), parents.begin(), parents.end());
    sort_unique(row);
    return row;
}

std::vector<SparseRow> assemble_sparse_column(std::span<const std::uint64_t> children,
                                              std::span<const std::vector<std::uint64_t>> parent_columns) {
    for (const auto& column : parent_columns) {
        if (column.size() != children.size()) {
            throw_invalid_input(
                fmt::format("parent cell column has {} rows, expected {}", column.size(), children.size()));
        }
    }
    std::vector<SparseRow> rows(children.size());
    base::parallel_for(children.size(), kRowGrain, [&](std::size_t begin, std::size_t end) {
        // One scratch vector per chunk, reused for each of its rows.
        std::vector<std::uint64_t> parents(parent_columns.size());
        for (std::size_t row = begin; row < end; ++row) {
            for (std::size_t column = 0; column < parent_columns.size(); ++column) {
                parents[column] = parent_columns[column][row];
            }
            rows[row] = assemble_sparse_row(children[row], parents);
        }
    });
    return rows;
}

SparseRow assemble_route_sparse_row(std::uint64_t row_index, std::span<const std::uint64_t> cells) {
    if (cells.empty()) throw_invalid_input(fmt::format("route cell row {} must contain at least one cell", row_index));
    SparseRow row(cells.begin(), cells.end());
    sort_unique(row);
    return row;
}

std::vector<SparseRow> assemble_route_sparse_rows(std::span<const std::vector<std::uint64_t>> routes) {
    for (std::size_t route = 0; route < routes.size(); ++route) {
        // Only empty routes are passed here, so the call exists to throw, on the calling thread
        // and before any parallel work, naming the lowest empty index.
        if (routes[route].empty()) assemble_route_sparse_row(route, routes[route]);
    }
    std::vector<SparseRow> rows(routes.size());
    base::parallel_for(routes.size(), kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t route = begin; route < end; ++route) rows[route] = assemble_route_sparse_row(route, routes[route]);
    });
    return rows;
}

}  // namespace ferrolinde::core::geo
