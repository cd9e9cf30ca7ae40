/*
 * Checks SpatialWeights, a sparse weight matrix stored as CSR arrays (indptr, indices, data) with
 * optional node ids and a row_normalized flag. create validates the arrays in a fixed order:
 * indptr first, then shape, then indices and weights, then node ids. from_edges builds the same
 * structure from edge lists. The remaining tests pin row_normalize, is_symmetric, isolated_nodes
 * and the JSON form. Each case fixes the exact arrays, so a change in sorting or summation shows
 * up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geo_core/spatial_weights.hpp"
#include "geo_core_test_helpers.hpp"

namespace ferrolinde::geo_core {
namespace {

using testing::expect_geo_error;
using testing::expect_serialization_error;

// One create case: the CSR arrays, optional node ids, and the expected error message, or null when
// the arrays must be accepted.
struct ConstructorCase {
    std::uint64_t n_nodes;
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint64_t> indices;
    std::vector<double> data;
    std::optional<std::vector<std::string>> node_ids;
    const char* message;  // nullptr: accepted
};

class SpatialWeightsConstructor : public ::testing::TestWithParam<ConstructorCase> {};

TEST_P(SpatialWeightsConstructor, RulesInOrder) {
    const ConstructorCase& c = GetParam();
    // The lambda lets the same construction run either as a value or inside expect_geo_error.
    const auto build = [&] { return SpatialWeights::create(c.n_nodes, c.indptr, c.indices, c.data, c.node_ids); };
    if (c.message == nullptr) {
        EXPECT_EQ(build().n_nodes(), c.n_nodes);
    } else {
        expect_geo_error(build, c.message);
    }
}

// NaN and infinity are invalid weights here and invalid tolerances in IsSymmetric.
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// The indptr cases are refused for zero nodes, a wrong length (3 for n=3 rather than 4), an empty
// array, a start other than 0, a last value unequal to nnz, and an n_nodes so large that n+1
// cannot be represented. A decreasing indptr or unequal indices and data lengths are shape faults.
// The accepted case shows that -0.0, a stored zero, a repeated column in one row and duplicate
// node ids are all allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpatialWeightsConstructor,
    ::testing::Values(
        ConstructorCase{0, {0}, {}, {}, std::nullopt, "invalid CSR indptr for n_nodes/nnz"},
        ConstructorCase{3, {0, 1, 2}, {1, 2}, {1, 1}, std::nullopt, "invalid CSR indptr for n_nodes/nnz"},
        ConstructorCase{2, {}, {}, {}, std::nullopt, "invalid CSR indptr for n_nodes/nnz"},
        ConstructorCase{2, {1, 1, 1}, {0}, {1}, std::nullopt, "invalid CSR indptr for n_nodes/nnz"},
        ConstructorCase{2, {0, 1, 2}, {0}, {1}, std::nullopt, "invalid CSR indptr for n_nodes/nnz"},
        ConstructorCase{std::numeric_limits<std::uint64_t>::max(), {0}, {}, {}, std::nullopt,
                        "invalid CSR indptr for n_nodes/nnz"},
        ConstructorCase{3, {0, 2, 1, 3}, {0, 1, 2}, {1, 1, 1}, std::nullopt, "invalid CSR shape"},
        ConstructorCase{2, {0, 1, 2}, {0, 1}, {1}, std::nullopt, "invalid CSR shape"},
        // Every index is looked at before any weight; an indptr fault wins over both.
        ConstructorCase{2, {0, 1, 2}, {2, 0}, {1, -1}, std::nullopt, "CSR indices and data must be valid"},
        ConstructorCase{2, {0, 1, 2}, {0, 1}, {1, -1}, std::nullopt, "CSR indices and data must be valid"},
        ConstructorCase{2, {0, 1, 2}, {0, 1}, {kNan, 1}, std::nullopt, "CSR indices and data must be valid"},
        ConstructorCase{2, {0, 1, 2}, {0, 1}, {kInf, 1}, std::nullopt, "CSR indices and data must be valid"},
        ConstructorCase{2, {0, 1, 2}, {0, 1}, {1, 1}, std::vector<std::string>{"a"},
                        "node_ids length must match n_nodes"},
        ConstructorCase{2, {0, 1, 3}, {0, 1, 1}, {-0.0, 0, 2}, std::vector<std::string>{"a", "a"}, nullptr},
        ConstructorCase{1, {0, 0}, {}, {}, std::nullopt, nullptr}));

// Repeated (row, col) edges are summed into one entry, and rows come out in CSR order. Edge 0→1
// gives 2.0 + 1.0 = 3.0 and edge 2→0 gives 0.5.
TEST(SpatialWeights, FromEdgesSumsAndSorts) {
    const WeightedEdge edges[] = {{0, 1, 2.0}, {0, 1, 1.0}, {2, 0, 0.5}};
    const auto directed = SpatialWeights::from_edges(3, edges, false);
    EXPECT_EQ(directed.indptr(), (std::vector<std::uint64_t>{0, 1, 1, 2}));
    EXPECT_EQ(directed.indices(), (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(directed.data(), (std::vector<double>{3.0, 0.5}));
    // Node 1 counts as isolated even though edge 0→1 points at it, because isolation looks only at
    // a node's own row.
    EXPECT_EQ(directed.isolated_nodes(), (std::vector<std::uint64_t>{1}));
    EXPECT_FALSE(directed.row_normalized());
    EXPECT_FALSE(directed.node_ids().has_value());

    const WeightedEdge both_ways[] = {{0, 1, 1.0}, {1, 0, 1.0}, {2, 2, 1.0}, {0, 3, 0.0}};
    // With the symmetric flag each edge is also added reversed. Edges 0→1 and 1→0 therefore both
    // end at 2.0, the self-loop 2→2 stays 1.0, and the zero edge 0→3 is stored in both directions.
    const auto symmetric = SpatialWeights::from_edges(4, both_ways, true);
    EXPECT_EQ(symmetric.indptr(), (std::vector<std::uint64_t>{0, 2, 3, 4, 5}));
    EXPECT_EQ(symmetric.indices(), (std::vector<std::uint64_t>{1, 3, 0, 2, 0}));
    EXPECT_EQ(symmetric.data(), (std::vector<double>{2.0, 0.0, 2.0, 1.0, 0.0}));
    EXPECT_TRUE(symmetric.isolated_nodes().empty());  // a stored zero is an entry
    EXPECT_TRUE(symmetric.is_symmetric(0.0));

    // Each cell sums its weights from 0 in arrival order: (0.1 + 0.2) + 0.3, not 0.1 + (0.2 + 0.3).
    const WeightedEdge ordered[] = {{0, 1, 0.1}, {1, 1, 5.0}, {0, 1, 0.2}, {0, 1, 0.3}};
    // Row 0's first entry is the summed (0, 1) cell; the 5.0 self-loop sits in row 1 and does not
    // mix in.
    const double sum = SpatialWeights::from_edges(2, ordered, false).data()[0];
    EXPECT_EQ(sum, ((0.0 + 0.1) + 0.2) + 0.3);
    EXPECT_NE(sum, 0.1 + (0.2 + 0.3));
}

TEST(SpatialWeights, FromEdgesFailures) {
    // At least one node is required even when there are no edges.
    expect_geo_error([] { SpatialWeights::from_edges(0, {}, false); }, "n_nodes must be positive");
    const std::string message = "edges must reference valid nodes with non-negative finite weights";
    // An out-of-range source or target and a negative, NaN or infinite weight are each refused,
    // even after a valid first edge.
    for (const WeightedEdge bad : {WeightedEdge{0, 3, 1.0}, WeightedEdge{3, 0, 1.0}, WeightedEdge{0, 1, -1.0},
                                   WeightedEdge{0, 1, kNan}, WeightedEdge{0, 1, kInf}}) {
        const WeightedEdge edges[] = {{0, 1, 1.0}, bad};
        expect_geo_error([&] { SpatialWeights::from_edges(3, edges, true); }, message);
    }
    // With no edges every row is empty, so every node is isolated.
    EXPECT_EQ(SpatialWeights::from_edges(5, {}, false).isolated_nodes(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST(SpatialWeights, RowNormalize) {
    // Row 0 sums to 4, giving 0.25 and 0.75. Row 1's weights sum to 0 and stay 0 instead of
    // turning into NaN. Row 2 has no entries.
    const auto weights = SpatialWeights::create(3, {0, 2, 4, 4}, {1, 2, 0, 2}, {1.0, 3.0, 0.0, 0.0});
    const auto normalized = weights.row_normalize();
    EXPECT_EQ(normalized.data(), (std::vector<double>{0.25, 0.75, 0.0, 0.0}));
    EXPECT_TRUE(normalized.row_normalized());
    // row_normalize returns a new matrix, and the source keeps its data and its false flag.
    EXPECT_FALSE(weights.row_normalized());
    EXPECT_EQ(weights.data(), (std::vector<double>{1.0, 3.0, 0.0, 0.0}));
    // Division per weight, not by a reciprocal: 1/3 divided by itself-sum stays exact in each place.
    const auto thirds = SpatialWeights::create(1, {0, 3}, {0, 0, 0}, {1.0, 1.0, 1.0}).row_normalize();
    EXPECT_EQ(thirds.data(), (std::vector<double>{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}));
    // Normalizing an already normalized row divides again by the floating-point sum of the thirds,
    // so the value is compared against that exact expression rather than assumed to be unchanged.
    EXPECT_EQ(thirds.row_normalize().data()[0], (1.0 / 3.0) / ((1.0 / 3.0 + 1.0 / 3.0) + 1.0 / 3.0));
}

TEST(SpatialWeights, IsSymmetric) {
    // A cell with no entry counts as 0, so (0, 1)=0.3 against a missing (1, 0) differs by 0.3. The
    // tolerance is inclusive, so 0.3 passes and 0.2 fails.
    const auto single = SpatialWeights::create(2, {0, 1, 1}, {1}, {0.3});
    EXPECT_TRUE(single.is_symmetric(0.3));
    EXPECT_FALSE(single.is_symmetric(0.2));
    const auto mirrored = SpatialWeights::create(2, {0, 1, 2}, {1, 0}, {1.0, 1.0});
    // A NaN, negative or infinite tolerance makes the check false even for an exactly mirrored
    // matrix, while -0.0 is accepted like zero.
    for (const double tolerance : {kNan, -1.0, kInf}) EXPECT_FALSE(mirrored.is_symmetric(tolerance));
    EXPECT_TRUE(mirrored.is_symmetric(-0.0));
    // The later of two entries of one cell counts: (0, 1) = 2.0 against (1, 0) = 2.0.
    const auto repeated = SpatialWeights::create(2, {0, 2, 3}, {1, 1, 0}, {5.0, 2.0, 2.0});
    EXPECT_TRUE(repeated.is_symmetric(0.0));
    const auto reversed = SpatialWeights::create(2, {0, 2, 3}, {1, 1, 0}, {2.0, 5.0, 2.0});
    // Here (0, 1) ends at 5.0 against 2.0, a difference of 3.0, so only a tolerance of at least
    // 3.0 passes.
    EXPECT_FALSE(reversed.is_symmetric(2.9));
    EXPECT_TRUE(reversed.is_symmetric(3.0));
    // A diagonal entry is its own mirror, and a matrix with no entries is symmetric.
    EXPECT_TRUE(SpatialWeights::create(2, {0, 1, 1}, {0}, {7.0}).is_symmetric(0.0));  // diagonal
    EXPECT_TRUE(SpatialWeights::create(3, {0, 0, 0, 0}, {}, {}).is_symmetric(0.0));
}

TEST(SpatialWeights, Json) {
    const auto weights = SpatialWeights::create(3, {0, 2, 2, 3}, {2, 1, 0}, {1.0, 1e-7, 0.5}, {{"a", "b", "c"}}, true);
    const std::string text = weights.to_json();
    // Members are written in a fixed order. Whole weights keep a ".0", and small ones use exponent
    // form such as 1e-7.
    EXPECT_EQ(text, R"({"n_nodes":3,"indptr":[0,2,2,3],"indices":[2,1,0],"data":[1.0,1e-7,0.5],)"
                    R"("node_ids":["a","b","c"],"row_normalized":true})");
    EXPECT_EQ(SpatialWeights::from_json(text), weights);
    // Reading ignores key order and unknown keys, takes an integer weight as a double, and treats
    // a missing node_ids as none.
    const auto read = SpatialWeights::from_json(
        R"({"row_normalized":false,"data":[2],"indices":[0],"indptr":[0,1],"n_nodes":1,"other":null})");
    EXPECT_FALSE(read.node_ids().has_value());
    EXPECT_EQ(read.to_json(), R"({"n_nodes":1,"indptr":[0,1],"indices":[0],"data":[2.0],"node_ids":null,)"
                              R"("row_normalized":false})");
    expect_serialization_error([] { SpatialWeights::from_json(R"({"n_nodes":1,"indptr":[0,0],"indices":[],"data":[]})"); },
                               "missing field `row_normalized`");
    // n_nodes must be an unsigned integer in JSON; -1 is refused by the reader before any CSR rule
    // runs.
    expect_serialization_error(
        [] { SpatialWeights::from_json(R"({"n_nodes":-1,"indptr":[0],"indices":[],"data":[],"row_normalized":false})"); },
        "invalid value: integer `-1`");
    // The positional array form needs all six members.
    expect_serialization_error([] { SpatialWeights::from_json(R"([1,[0,0],[],[]])"); },
                               "invalid length 4, expected struct SpatialWeights with 6 elements");
    // Text that decodes cleanly still goes through create's rules. Here indptr has 2 values for 2
    // nodes where 3 are needed.
    expect_geo_error(
        [] { SpatialWeights::from_json(R"({"n_nodes":2,"indptr":[0,1],"indices":[0],"data":[1],"row_normalized":false})"); },
        "invalid CSR indptr for n_nodes/nnz");
}

}  // namespace
}  // namespace ferrolinde::geo_core
