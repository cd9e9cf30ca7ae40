/*
 * Exercises FeatureMatrix and its companions through their results: construction and borrowing
 * refusals, row-major layout, ownership of values across moves and copies, finiteness checks over
 * large inputs, sparse-set columns, and FeatureSchema validation against a matrix's dense plus
 * sparse-set features. Each refusal goes through expect_invalid_input with the message it must
 * carry, so both the wording and which check fires first are pinned. Schemas come from schema_of,
 * which does not validate, so every refusal below comes from the call under test.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/data/matrix.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

// Quiet NaN and positive infinity; together with -inf they are the three kinds of non-finite
// double the finiteness check has to refuse.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One constructor input, a shape plus flat row-major values, paired with the refusal message it
// must produce.
struct ShapeCase {
    std::size_t rows;
    std::size_t cols;
    std::vector<double> values;
    std::string message;
};

TEST(FeatureMatrix, ConstructionMessages) {
    // (2^63 + 1) x 2 wraps to 2 in 64 bits: only the overflow check tells it from two values.
    const std::size_t huge = (std::size_t{1} << 63) + 1;
    // The {0, 0} entry gets the row message rather than the column one, so the row check fires
    // before the column check.
    const std::vector<ShapeCase> cases = {
        {0, 0, {}, "dataset must contain at least one row"},
        {2, 0, {}, "dataset must contain at least one column"},
        {2, 2, {1, 2, 3}, "matrix shape 2x2 does not match 3 values"},
        {huge, 2, {1.0, 2.0}, fmt::format("matrix shape {}x2 does not match 2 values", huge)},
        {1, 2, {1.0, nan}, "dataset values must be finite"},
        {1, 2, {-inf, 1.0}, "dataset values must be finite"},
    };
    for (const auto& c : cases) {
        expect_invalid_input([&] { FeatureMatrix(c.rows, c.cols, c.values); }, c.message);
    }
}

TEST(FeatureMatrix, BorrowingReadsInPlaceAndCopiesOwnTheirValues) {
    // borrowing refuses the same bad shapes and non-finite values as the constructor, with the
    // same messages.
    for (const auto& c : std::vector<ShapeCase>{{2, 2, {1, 2, 3}, "matrix shape 2x2 does not match 3 values"},
                                                {1, 2, {1.0, nan}, "dataset values must be finite"}}) {
        expect_invalid_input([&] { FeatureMatrix::borrowing(c.rows, c.cols, c.values); }, c.message);
    }
    std::vector<double> buffer = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    // The borrowed 3x2 matrix reads the caller's buffer in place: values() points at
    // buffer.data(), so the buffer has to outlive the matrix.
    FeatureMatrix borrowed = FeatureMatrix::borrowing(3, 2, buffer);
    EXPECT_EQ(borrowed.values().data(), buffer.data());
    // Moving keeps the borrow: the moved-to matrix still points into buffer.
    const FeatureMatrix moved = std::move(borrowed);
    EXPECT_EQ(moved.values().data(), buffer.data());
    // Copying a borrowed matrix gives the copy its own storage.
    const FeatureMatrix copied = moved;
    EXPECT_NE(copied.values().data(), buffer.data());
    // In row-major order index 3 is row 1, column 1 (1 * 2 + 1); the borrowing matrix sees the new
    // 40.0 while the copy keeps 4.0.
    buffer[3] = 40.0;
    EXPECT_EQ(moved.value(1, 1), 40.0);
    EXPECT_EQ(copied.value(1, 1), 4.0);
    // An owning matrix keeps its values valid through moves and copies as well.
    FeatureMatrix owning(2, 1, {7.0, 8.0});
    const FeatureMatrix owning_moved = std::move(owning);
    FeatureMatrix assigned(1, 1, {0.0});
    // Copy-assigning a 2x1 matrix over a 1x1 one replaces the shape as well, so value(1, 0) is
    // valid on the target afterwards, and the two do not share storage.
    assigned = owning_moved;
    EXPECT_EQ(owning_moved.value(1, 0), 8.0);
    EXPECT_EQ(assigned.value(1, 0), 8.0);
    EXPECT_NE(assigned.values().data(), owning_moved.values().data());
}

// Large inputs are checked in parallel chunks; a bad value in any chunk, first or last, or in a
// short tail, must still be found.
TEST(FeatureMatrix, LargeInputsAreCheckedEverywhere) {
    // 300001 rows of 2 give 600002 values; the bad value goes at the first index, on each side of
    // the 65536 mark, and at the last index 600001.
    const std::size_t rows = 300001;
    const std::vector<std::size_t> positions{0, 65535, 65536, 2 * rows - 1};
    for (const double bad : {nan, inf, -inf}) {
        for (const std::size_t position : positions) {
            // A fresh all-ones vector for each case, so exactly one value is bad each time.
            std::vector<double> values(2 * rows, 1.0);
            values[position] = bad;
            expect_invalid_input([&] { FeatureMatrix(rows, 2, values); }, "dataset values must be finite");
        }
    }
    // Every value at the largest finite double plus one negative subnormal is accepted: neither
    // the magnitude nor the sign of a finite value is refused.
    std::vector<double> values(2 * rows, std::numeric_limits<double>::max());
    values[7] = -std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(FeatureMatrix(rows, 2, values).rows(), rows);
}

TEST(FeatureMatrix, FromRowsMessagesAndLayout) {
    // The {{}, {1.0}} case also has unequal widths yet gets the column message, so the empty-row
    // check comes before the equal-width check.
    expect_invalid_input([] { FeatureMatrix::from_rows({}); }, "dataset must contain at least one row");
    expect_invalid_input([] { FeatureMatrix::from_rows(std::vector<std::vector<double>>{{}, {1.0}}); },
                         "dataset must contain at least one column");
    expect_invalid_input([] { FeatureMatrix::from_rows(std::vector<std::vector<double>>{{1.0}, {1.0, 2.0}}); },
                         "all rows must have the same number of columns");
    expect_invalid_input([] { FeatureMatrix::from_rows(std::vector<std::vector<double>>{{1.0}, {nan}}); },
                         "dataset values must be finite");

    // Rows are stored row-major: value(1, 0) is the first entry of the second row (4) and value(0,
    // 2) the last of the first row (3).
    const auto matrix = FeatureMatrix::from_rows(std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}});
    EXPECT_EQ(matrix.rows(), 2u);
    EXPECT_EQ(matrix.cols(), 3u);
    EXPECT_EQ(matrix.value(1, 0), 4.0);
    EXPECT_EQ(matrix.value(0, 2), 3.0);
    EXPECT_EQ(std::vector<double>(matrix.row(1).begin(), matrix.row(1).end()), (std::vector<double>{4, 5, 6}));
    // A matrix built by from_rows carries no schema and no sparse-set columns until the with_
    // calls add them.
    EXPECT_FALSE(matrix.feature_schema().has_value());
    EXPECT_EQ(matrix.sparse_set_count(), 0u);
}

TEST(FeatureMatrix, SparseSetsAreNormalisedUnsigned) {
    // Read as a signed 64-bit id, 2^63 + 5 would be negative; that it sorts after 2 shows ids are
    // compared unsigned.
    const std::uint64_t high = (std::uint64_t{1} << 63) + 5;
    std::vector<std::vector<std::uint64_t>> long_list;
    std::vector<std::uint64_t> many;
    // Thirty ids counting down, reduced mod 7: each of 0 to 6 appears several times, in falling
    // order.
    for (std::uint64_t id = 30; id > 0; --id) many.push_back(id % 7);
    // One SparseSetColumn per sparse feature, holding one id list per dense row, three here to
    // match the three dense rows.
    auto matrix = FeatureMatrix(3, 1, {0, 1, 2})
                      .with_sparse_sets({SparseSetColumn({{5, 1, 5, 3}, {high, 2}, many})});
    const auto& column = matrix.sparse_sets()[0];
    // Each row is sorted ascending with duplicates removed: {5, 1, 5, 3} becomes {1, 3, 5}.
    EXPECT_EQ(column.entries[0], (std::vector<std::uint64_t>{1, 3, 5}));
    EXPECT_EQ(column.entries[1], (std::vector<std::uint64_t>{2, high}));
    EXPECT_EQ(column.entries[2], (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    // feature_count counts dense columns plus sparse-set columns: 1 + 1 = 2.
    EXPECT_EQ(matrix.feature_count(), 2u);
}

TEST(FeatureMatrix, SparseColumnLengthChecked) {
    // The column index in the message is zero-based: the second column, with 2 rows against 3
    // dense rows, is named column 1.
    expect_invalid_input(
        [] {
            FeatureMatrix(3, 1, {0, 1, 2})
                .with_sparse_sets({SparseSetColumn({{1}, {2}, {3}}), SparseSetColumn({{1}, {2}})});
        },
        "sparse set column 1 has 2 rows but dense matrix has 3 rows");
}

FeatureSchema schema_of(std::vector<std::string> names, std::vector<FeatureKind> kinds) {
    return FeatureSchema{std::move(names), std::move(kinds)};
}

TEST(FeatureSchema, ValidateMessages) {
    const auto n = FeatureKind::numeric();
    struct Case {
        FeatureSchema schema;
        std::string message;
    };
    // The "  " entry and the escaped-byte entry get the same empty-name message as "". The {"p",
    // "a", "a"} case has a zero period at index 0 but gets the duplicate message, so duplicates
    // are checked before periods.
    const std::vector<Case> cases = {
        {schema_of({"a", "b"}, {n}), "feature schema names length 2 does not match kinds length 1"},
        {schema_of({"a", "", "a"}, {n, n, n}), "feature schema name at index 1 must not be empty"},
        {schema_of({"a", "  "}, {n, n}), "feature schema name at index 1 must not be empty"},
        {schema_of({"a", "\xe3\x80\x80"}, {n, n}), "feature schema name at index 1 must not be empty"},
        {schema_of({"a", "b", "a"}, {n, n, n}), "feature schema contains duplicate feature name 'a'"},
        {schema_of({"p", "a", "a"}, {FeatureKind::periodic(0), n, n}),
         "feature schema contains duplicate feature name 'a'"},
        {schema_of({"a", "p"}, {n, FeatureKind::periodic(0)}),
         "periodic feature 'p' at index 1 must have a positive period"},
    };
    for (const auto& c : cases) expect_invalid_input([&] { c.schema.validate(); }, c.message);

    // " a" with its leading space is neither blank nor a duplicate of "a"; an empty schema is
    // valid by itself.
    EXPECT_NO_THROW(schema_of({"a", " a"}, {n, n}).validate());
    EXPECT_NO_THROW(schema_of({}, {}).validate());
}

TEST(FeatureSchema, CheckAgainstMatrixMessages) {
    const auto n = FeatureKind::numeric();
    const auto s = FeatureKind::sparse_set();
    // Two dense columns plus one sparse-set column, so a full schema must describe 3 features, the
    // dense ones first.
    auto with_sparse = [] { return FeatureMatrix(2, 2, {1, 2, 3, 4}).with_sparse_sets({SparseSetColumn({{1}, {}})}); };

    // The length is compared with the total count: 2 dense + 1 sparse-set = 3.
    expect_invalid_input([&] { with_sparse().with_feature_schema(schema_of({"a", "b"}, {n, n})); },
                         "feature schema length 2 does not match dataset feature count 3 (2 dense + 1 sparse-set)");
    // A sparse_set kind may only sit after the dense features; at dense index 0 it is refused.
    expect_invalid_input([&] { with_sparse().with_feature_schema(schema_of({"a", "b", "c"}, {s, n, n})); },
                         "feature schema entry 'a' at dense index 0 is sparse_set; sparse_set entries must "
                         "correspond to sparse-set columns after the 2 dense features");
    // Position 2 maps to sparse-set index 0, where only a sparse_set kind is accepted.
    expect_invalid_input([&] { with_sparse().with_feature_schema(schema_of({"a", "b", "c"}, {n, n, n})); },
                         "feature schema entry 'c' at sparse-set index 0 must be sparse_set");
    // The schema first, then sparse sets: the second step re-checks the final shape.
    expect_invalid_input(
        [&] {
            FeatureMatrix(2, 2, {1, 2, 3, 4})
                .with_feature_schema(schema_of({"a", "b"}, {n, n}))
                .with_sparse_sets({SparseSetColumn({{1}, {}})});
        },
        "feature schema length 2 does not match dataset feature count 3 (2 dense + 1 sparse-set)");

    // An empty schema is accepted and stored although the matrix has 3 features, so the length
    // rule is not applied to it.
    const auto empty = with_sparse().with_feature_schema(schema_of({}, {}));
    ASSERT_TRUE(empty.feature_schema().has_value());
    EXPECT_TRUE(empty.feature_schema()->names.empty());

    // Periodic kinds are allowed on dense features, and a schema that passes comes back unchanged
    // from schema_or_default.
    const auto good = with_sparse().with_feature_schema(schema_of({"a", "b", "c"}, {n, FeatureKind::periodic(24), s}));
    EXPECT_EQ(good.schema_or_default(), schema_of({"a", "b", "c"}, {n, FeatureKind::periodic(24), s}));
}

TEST(FeatureSchema, DefaultSchema) {
    const auto matrix = FeatureMatrix(1, 3, {1, 2, 3}).with_sparse_sets({SparseSetColumn(std::vector<std::vector<std::uint64_t>>(1)), SparseSetColumn(std::vector<std::vector<std::uint64_t>>(1))});
    // With no schema attached, schema_or_default names dense features feature_0, feature_1, ...
    // and sparse columns sparse_set_0, ..., giving them numeric and sparse_set kinds.
    const auto schema = matrix.schema_or_default();
    EXPECT_EQ(schema.names,
              (std::vector<std::string>{"feature_0", "feature_1", "feature_2", "sparse_set_0", "sparse_set_1"}));
    EXPECT_EQ(schema.kinds[2], FeatureKind::numeric());
    EXPECT_EQ(schema.kinds[3], FeatureKind::sparse_set());
    EXPECT_TRUE(default_feature_names(3, 2).empty());
}

TEST(SparseSetColumn, ContainsAny) {
    // Row 3 is given unsorted as {9, 2}; the query {2} still finds 2 after normalisation.
    const SparseSetColumn column({{1, 3, 5, 9}, {7}, {}, {9, 2}});
    struct Case {
        std::size_t row;
        std::vector<std::uint64_t> query;
        bool expected;
    };
    // contains_any is true when any query id is in the row's set; an empty query gives false, and
    // rows past the last one (4, 99) give false instead of failing.
    const std::vector<Case> cases = {
        {0, {4, 9}, true}, {0, {4, 6}, false}, {0, {}, false},   {1, {7}, true}, {1, {1, 8}, false},
        {2, {0}, false},   {3, {2}, true},     {3, {5}, false},  {4, {1}, false}, {99, {7}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(column.contains_any(c.row, c.query), c.expected) << c.row;
}

}  // namespace
}  // namespace ferrolinde::core
