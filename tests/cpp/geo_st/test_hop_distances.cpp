/*
 * Tests breadth-first hop counts over a CSR graph. The tests pin the distance matrix for small
 * graphs and show that edge weights, repeated edges and self loops leave the counts unchanged.
 * They check the refusals for an index outside the searched rows, a wrong row count and the node
 * limit. A random 300-node graph is then compared across pool sizes and against single-source
 * HopSearch rows.
 */
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "geo_st/hop_distances.hpp"
#include "geo_st_test_helpers.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;
using geo_st_test::invalid_frame;

// Short alias for the unreachable marker used in the expected matrices.
constexpr std::uint64_t U = kUnreachableHops;

TEST(HopDistances, ChainAndUnreachablePairs) {
    const auto chain = CsrAdjacency::create({0, 1, 2, 2}, {1, 2}, {1.0, 1.0}, 3);
    const HopDistances hops = graph_hop_distances(chain, 3);
    EXPECT_EQ(hops.at(0, 2), 2u);
    // The literal is the value that kUnreachableHops has for a pair with no path.
    EXPECT_EQ(hops.at(2, 0), 4611686018427387903u);
    // The matrix is row-major, with entry source · 3 + target, and 0 on the diagonal.
    EXPECT_EQ(hops.hops, (std::vector<std::uint64_t>{0, 1, 2, U, 0, 1, U, U, 0}));
}

TEST(HopDistances, WeightsAreNotReadAndSelfLoopsChangeNothing) {
    // 0 -> 0 (self loop), 0 -> 1 with weight zero, 1 -> 2 twice, 2 -> 0.
    const auto graph = CsrAdjacency::create({0, 2, 4, 5}, {0, 1, 2, 2, 0}, {5.0, 0.0, 1.0, -1.0, 1.0}, 3);
    const HopDistances hops = graph_hop_distances(graph, 3);
    EXPECT_EQ(hops.hops, (std::vector<std::uint64_t>{0, 1, 2, 2, 0, 1, 1, 2, 0}));
}

TEST(HopDistances, FirstRowsOnlyAndRefusals) {
    const auto graph = CsrAdjacency::create({0, 1, 2, 2}, {1, 2}, {1.0, 1.0}, 3);
    // Over the first two rows an index of 2 is outside the searched nodes.
    EXPECT_EQ(error_text([&] { graph_hop_distances(graph, 2); }), invalid_frame("CSR edge index exceeds node count"));
    // Asking for 4 rows of a 3-row indptr is refused as a length mismatch.
    EXPECT_EQ(error_text([&] { graph_hop_distances(graph, 4); }),
              invalid_frame("CSR indptr length must equal node_count + 1"));
    // Zero nodes yield an empty matrix rather than an error.
    EXPECT_EQ(graph_hop_distances(graph, 0).hops.size(), 0u);
    EXPECT_EQ(error_text([&] { graph_hop_distances(graph, kMaxHopDistanceNodes + 1); }),
              invalid_frame("hop distances over 16385 nodes exceed the limit of 16384 nodes"));
}

TEST(HopDistances, RowSearchMatchesTheMatrixAndPoolSizeChangesNothing) {
    // The fixed seed 7 makes the same graph on every run, giving each node 0 to 2 edges to any
    // node, self loops included.
    std::mt19937_64 random(7);
    const std::size_t nodes = 300;
    std::vector<std::uint64_t> indptr{0};
    std::vector<std::uint64_t> indices;
    for (std::size_t node = 0; node < nodes; ++node) {
        const std::size_t degree = random() % 3;
        for (std::size_t edge = 0; edge < degree; ++edge) indices.push_back(random() % nodes);
        indptr.push_back(indices.size());
    }
    const auto graph = CsrAdjacency::create(indptr, indices, std::vector<double>(indices.size(), 1.0), nodes);
    HopDistances one;
    HopDistances eight;
    base::WorkerPool(1).run([&] { one = graph_hop_distances(graph, nodes); });
    base::WorkerPool(8).run([&] { eight = graph_hop_distances(graph, nodes); });
    // The two pool sizes must produce identical matrices, so the way the work is split across
    // threads does not change any count.
    EXPECT_EQ(one.hops, eight.hops);
    HopSearch search(graph, nodes);
    // Every 37th source is searched on its own, and its row must equal the matching row of the
    // full matrix.
    for (std::size_t source = 0; source < nodes; source += 37) {
        const auto row = search.from(source);
        EXPECT_EQ(std::vector<std::uint64_t>(row.begin(), row.end()),
                  std::vector<std::uint64_t>(one.row(source).begin(), one.row(source).end()));
    }
}

}  // namespace
}  // namespace ferrolinde::geo_st
