/*
 * Tests the sparse cell row builders and the scaffold parent id helper. One test builds random
 * cell, parent and route inputs and requires identical results from a one-thread and an
 * eight-thread worker pool. Another checks the error raised for an empty route row, and a third
 * pins the bit layout of h3_scaffold_parent_id when the shift count passes 63.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/geo/cell_ids.hpp"
#include "core/geo/sparse_cell_rows.hpp"

namespace ferrolinde::core::geo {
namespace {

TEST(SparseCellRows, SameRowsForAnyThreadCount) {
    // The fixed seed gives both runs the same inputs, and ids drawn below 100000 and 1000 repeat
    // often across the 50000 rows.
    std::mt19937_64 generator(12);
    std::vector<std::uint64_t> cells(50000);
    for (auto& cell : cells) cell = generator() % 100000;
    std::vector<std::vector<std::uint64_t>> parents(3, std::vector<std::uint64_t>(cells.size()));
    for (auto& column : parents) {
        for (auto& cell : column) cell = generator() % 1000;
    }
    std::vector<std::vector<std::uint64_t>> routes(20000);
    for (auto& route : routes) route.assign({generator() % 50, generator() % 50, generator() % 50});
    const std::vector<std::uint8_t> levels = {7, 3, 7};
    const auto run = [&](std::size_t threads) {
        base::WorkerPool pool(threads);
        std::tuple<SparseRow, std::vector<SparseRow>, std::vector<SparseRow>> result;
        // Calling the builders inside pool.run is what varies the thread count between the two
        // runs, and returning the tuple lets a single comparison cover all three outputs.
        pool.run([&] {
            result = {expand_h3_sparse_set(cells, 9, levels), assemble_sparse_column(cells, parents),
                      assemble_route_sparse_rows(routes)};
        });
        return result;
    };
    EXPECT_EQ(run(1), run(8));
}

TEST(SparseCellRows, FirstEmptyRouteIsNamed) {
    // Rows 1 and 3 are both empty, and the message must name row 1, the first empty row in order.
    const std::vector<std::vector<std::uint64_t>> routes = {{1}, {}, {2}, {}};
    try {
        assemble_route_sparse_rows(routes);
        ADD_FAILURE();
    } catch (const CoreError& error) {
        EXPECT_EQ(error.kind(), CoreError::Kind::InvalidInput);
        EXPECT_EQ(error.detail(), "route cell row 1 must contain at least one cell");
        EXPECT_STREQ(error.what(), "invalid input: route cell row 1 must contain at least one cell");
    }
}

TEST(CellIds, ScaffoldShiftIsTakenModulo64) {
    // 3 * 200 = 600 = 9 * 64 + 24.
    EXPECT_EQ(h3_scaffold_parent_id(~0ull, 200, 0), (1ull << 63) | (~0ull >> 24));
    // The level 254 is ORed in at bit 56, so its own high bit lands on bit 63 alongside the top
    // flag bit.
    EXPECT_EQ(h3_scaffold_parent_id(~0ull, 255, 254), (1ull << 63) | (254ull << 56) | (~0ull >> 3));
    // With a zero cell only the top bit and the level placed at bit 56 remain.
    EXPECT_EQ(h3_scaffold_parent_id(0, 9, 7), (1ull << 63) + 7 * (1ull << 56));
}

}  // namespace
}  // namespace ferrolinde::core::geo
