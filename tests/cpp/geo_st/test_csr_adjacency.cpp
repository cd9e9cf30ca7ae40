/*
 * Checks CsrAdjacency, a compressed sparse row graph of offsets (indptr), neighbour indices and
 * weights, where row i's edges sit at indices[indptr[i]] up to indices[indptr[i + 1]]. create
 * validates its input in a fixed order and throws the first rule that fails. row_normalized,
 * transpose_row_normalized and matvec give the same messages for adjacencies built directly as
 * aggregates, so a broken one is refused instead of read out of range. narrow_for_accelerator
 * converts the graph to 32-bit indices and float weights.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/csr_adjacency.hpp"
#include "geo_st_test_helpers.hpp"

namespace ferrolinde::geo_st {
namespace {

using geo_st_test::error_text;
using geo_st_test::invalid_frame;

// NaN and negative infinity both break the finite-weight rule.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct CreateCase {
    const char* name;
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint64_t> indices;
    std::vector<double> data;
    std::uint64_t node_count;
    // nullptr means create must return without throwing, which error_text reports as "ok".
    const char* message;  // nullptr: accepted
};

class CsrCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CsrCreate, ChecksInOrder) {
    const CreateCase& c = GetParam();
    const std::string text = error_text([&] { CsrAdjacency::create(c.indptr, c.indices, c.data, c.node_count); });
    EXPECT_EQ(text, c.message == nullptr ? "ok" : invalid_frame(c.message)) << c.name;
}

// Cases that break two rules show which check runs first. The index and weight lengths are checked
// before the end offsets ({1, 1, 5}), the end offset before monotonicity ({0, 2, 1} with two
// edges), and the index range before a NaN weight.
INSTANTIATE_TEST_SUITE_P(
    Table, CsrCreate,
    ::testing::Values(
        CreateCase{"valid", {0, 1, 3}, {1, 0, 1}, {1.0, 2.0, 3.0}, 2, nullptr},
        CreateCase{"self loop, repeated edge, zero and negative weights", {0, 3, 3}, {0, 1, 1}, {0.0, -1.0, -1.0}, 2,
                   nullptr},
        CreateCase{"no nodes", {0}, {}, {}, 0, nullptr},
        CreateCase{"indptr too short", {0, 1}, {0}, {1.0}, 2, "CSR indptr length must equal node_count + 1"},
        CreateCase{"indptr empty", {}, {}, {}, 0, "CSR indptr length must equal node_count + 1"},
        CreateCase{"largest node count", {0}, {}, {}, std::numeric_limits<std::uint64_t>::max(),
                   "CSR indptr length must equal node_count + 1"},
        CreateCase{"lengths before ends", {1, 1, 5}, {0}, {}, 2, "CSR indices and weights must have the same length"},
        CreateCase{"first offset", {1, 1, 1}, {0}, {1.0}, 2, "CSR indptr must start at 0 and end at the edge count"},
        CreateCase{"two edges, last offset 1", {0, 2, 1}, {0, 1}, {1.0, 1.0}, 2,
                   "CSR indptr must start at 0 and end at the edge count"},
        CreateCase{"decreasing", {0, 2, 1}, {0}, {1.0}, 2, "CSR indptr must be nondecreasing"},
        CreateCase{"index equal to the node count", {0, 1, 1}, {2}, {1.0}, 2, "CSR edge index exceeds node count"},
        CreateCase{"index before weights", {0, 2, 2}, {0, 5}, {kNaN, 1.0}, 2, "CSR edge index exceeds node count"},
        CreateCase{"NaN weight", {0, 1, 1}, {1}, {kNaN}, 2, "CSR weights must be finite"},
        CreateCase{"infinite weight", {0, 1, 1}, {1}, {-kInf}, 2, "CSR weights must be finite"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(CsrAdjacency, RowNormalisationDividesByAbsoluteSums) {
    // Rows: [1, 3], [] , [0, 0], [2, -2].
    const auto adjacency =
        CsrAdjacency::create({0, 2, 2, 4, 6}, {0, 1, 2, 3, 0, 3}, {1.0, 3.0, 0.0, 0.0, 2.0, -2.0}, 4);
    // Row [1, 3] has an absolute sum of 4, giving 0.25 and 0.75, and [2, −2] also sums to 4,
    // giving 0.5 and −0.5. The all-zero row stays at zero rather than dividing by 0, and the empty
    // row is untouched.
    const CsrAdjacency normalized = adjacency.row_normalized();
    EXPECT_EQ(normalized.indptr, adjacency.indptr);
    EXPECT_EQ(normalized.indices, adjacency.indices);
    EXPECT_EQ(normalized.data, (std::vector<double>{0.25, 0.75, 0.0, 0.0, 0.5, -0.5}));
}

TEST(CsrAdjacency, TransposeOrdersEntriesBySourceRowAndNormalisesReverseRows) {
    // 0 -> 1 (3), 2 -> 1 (1), 2 -> 0 (2), 2 -> 1 (1) again.
    const auto adjacency = CsrAdjacency::create({0, 1, 1, 4}, {1, 1, 0, 1}, {3.0, 1.0, 2.0, 1.0}, 3);
    // Reverse row j lists the sources of edges into j in source-row order, normalised by their
    // absolute sum. Node 1 receives 3, 1 and 1 from nodes 0, 2 and 2, so its row is 0.6, 0.2, 0.2,
    // and the repeated edge stays two entries.
    const CsrAdjacency reverse = adjacency.transpose_row_normalized(3);
    EXPECT_EQ(reverse.indptr, (std::vector<std::uint64_t>{0, 1, 4, 4}));
    EXPECT_EQ(reverse.indices, (std::vector<std::uint64_t>{2, 0, 2, 2}));
    EXPECT_EQ(reverse.data, (std::vector<double>{1.0, 0.6, 0.2, 0.2}));

    // Edges 0→1 (3) and 2→1 (1) give reverse row 1 = [0.75 from node 0, 0.25 from node 2]; rows 0
    // and 2 are empty.
    const auto example = CsrAdjacency::create({0, 1, 1, 2}, {1, 1}, {3.0, 1.0}, 3).transpose_row_normalized(3);
    EXPECT_EQ(example.indptr, (std::vector<std::uint64_t>{0, 0, 2, 2}));
    EXPECT_EQ(example.indices, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(example.data, (std::vector<double>{0.75, 0.25}));
}

TEST(CsrAdjacency, MatvecAccumulatesRowsInStoredOrder) {
    const auto adjacency = CsrAdjacency::create({0, 2, 2, 3}, {1, 2, 0}, {2.0, -1.0, 0.5}, 3);
    const std::vector<double> x{10.0, 20.0, 30.0};
    std::vector<double> out(3, 99.0);
    // Row 0 gives 2 · 20 − 1 · 30 = 10. Row 1 has no edges and overwrites the 99 with 0. Row 2
    // gives 0.5 · 10 = 5.
    adjacency.matvec(x, out);
    EXPECT_EQ(out, (std::vector<double>{10.0, 0.0, 5.0}));
    std::vector<double> first(1, 99.0);
    // An output shorter than the node count gets only its leading rows computed.
    adjacency.matvec(x, first);
    EXPECT_EQ(first, std::vector<double>{10.0});
    std::vector<double> none;
    adjacency.matvec({}, none);  // nothing happens for an empty output
}

// An adjacency read from a model file is not checked on reading; its operations refuse it rather
// than read outside its lists.
TEST(CsrAdjacency, OperationsRefuseABrokenAdjacency) {
    const std::string bad_offsets = invalid_frame("CSR indptr must be nondecreasing");
    // Offsets 0, 100, 1 start at 0 and end at the edge count 1, so the nondecreasing check is what
    // stops row 0 from reaching 100 entries.
    const CsrAdjacency beyond{{0, 100, 1}, {0}, {1.0}};
    EXPECT_EQ(error_text([&] { static_cast<void>(beyond.row_normalized()); }), bad_offsets);
    EXPECT_EQ(error_text([&] { static_cast<void>(beyond.transpose_row_normalized(2)); }), bad_offsets);
    std::vector<double> out(2);
    EXPECT_EQ(error_text([&] { beyond.matvec(std::vector<double>{1.0, 1.0}, out); }), bad_offsets);

    // The indptr length gives a node count of one, and index 7 points past it.
    const CsrAdjacency far_index{{0, 1}, {7}, {1.0}};
    const std::string bad_index = invalid_frame("CSR edge index exceeds node count");
    EXPECT_EQ(error_text([&] { static_cast<void>(far_index.transpose_row_normalized(1)); }), bad_index);
    std::vector<double> one(1);
    EXPECT_EQ(error_text([&] { far_index.matvec(std::vector<double>{1.0}, one); }), bad_index);

    EXPECT_EQ(error_text([&] { static_cast<void>(CsrAdjacency{}.row_normalized()); }),
              invalid_frame("CSR indptr length must equal node_count + 1"));
    EXPECT_EQ(error_text([&] { static_cast<void>(CsrAdjacency{{0, 1}, {0}, {}}.row_normalized()); }),
              invalid_frame("CSR indices and weights must have the same length"));
    EXPECT_EQ(error_text([&] { static_cast<void>(CsrAdjacency{{0, 2}, {0}, {1.0}}.row_normalized()); }),
              invalid_frame("CSR indptr must start at 0 and end at the edge count"));
    // A three-entry output exceeds this one-node adjacency, so it fails the length rule instead of
    // computing extra rows.
    std::vector<double> too_long(3);
    EXPECT_EQ(error_text([&] { far_index.matvec(std::vector<double>{1.0}, too_long); }),
              invalid_frame("CSR indptr length must equal node_count + 1"));
}

TEST(CsrAdjacency, NarrowingForTheAcceleratorKeepsEveryValue) {
    const auto adjacency = CsrAdjacency::create({0, 2, 2, 3}, {1, 2, 0}, {2.0, -1.0, 0.5}, 3);
    const CsrAdjacencyU32 narrow = narrow_for_accelerator(adjacency);
    EXPECT_EQ(narrow.indptr, (std::vector<std::uint32_t>{0, 2, 2, 3}));
    EXPECT_EQ(narrow.indices, (std::vector<std::uint32_t>{1, 2, 0}));
    // These weights are exactly representable as float, so the narrowing loses nothing here.
    EXPECT_EQ(narrow.weights, (std::vector<float>{2.0F, -1.0F, 0.5F}));
    // Index 2^32 is one past the u32 range, so narrowing refuses it with an error.
    const CsrAdjacency huge_index{{0, 1}, {std::uint64_t{1} << 32}, {1.0}};
    EXPECT_EQ(error_text([&] { narrow_for_accelerator(huge_index); }), invalid_frame("graph node index exceeds u32"));
}

}  // namespace
}  // namespace ferrolinde::geo_st
