/*
 * Tests for the histogram split path. thresholds_from_values and prebin_feature turn a column into
 * bin edges and per-row codes, and prepare_split_caches gathers those codes into SplitCaches.
 * zeroed_histogram then allocates a node histogram, which accumulate_node_histogram fills. Each
 * result is checked against plain references: sorted edges, counts of the edges below a value, or
 * rows added in list order. Later tests cover the one-byte and two-byte code tables, features that
 * have no bins, building a child histogram by subtraction, and partition_rows_by_bin, which must
 * keep the input row order.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder_fixtures.hpp"
#include "core/tree/builder/histogram.hpp"

namespace ferrolinde::core {
namespace {

using testing::Dataset;
using testing::make_dataset;

// One parameterised case; `name` becomes the gtest test name, and `expected` is compared exactly
// against the edges returned for `values` split into `bins`.
struct ThresholdCase {
    std::string name;
    std::vector<double> values;
    std::uint64_t bins;
    std::vector<double> expected;
};

// Cycles through 0, 5 and 10 (index % 3 times 5), giving 34 zeros, 33 fives and 33 tens, so many
// rows share each value.
std::vector<double> repeated_values() {
    std::vector<double> values;
    for (int index = 0; index < 100; ++index) values.push_back(static_cast<double>(5 * (index % 3)));
    return values;
}

std::vector<double> integers_1_to_50() {
    std::vector<double> values;
    for (int value = 1; value <= 50; ++value) values.push_back(value);
    return values;
}

// Yields 49.5 down to 0.5 in descending order, so the edge computation has to sort the values
// itself.
std::vector<double> fractional_50() {
    std::vector<double> values;
    for (int index = 49; index >= 0; --index) values.push_back(index + 0.5);
    return values;
}

// Builds the bins - 1 interior edges of equal-width bins over [lo, hi]: scale = bins / (hi - lo),
// and edge i = i / scale + lo. For lo 1, hi 50 and 4 bins: 13.25, 25.5, 37.75. The comparison is
// EXPECT_EQ, so these values must match bit for bit.
std::vector<double> equal_width(double lo, double hi, std::uint64_t bins) {
    const double scale = static_cast<double>(bins) / (hi - lo);
    std::vector<double> edges;
    for (std::uint64_t index = 1; index < bins; ++index) edges.push_back(static_cast<double>(index) / scale + lo);
    return edges;
}

class ThresholdsFromValues : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdsFromValues, GivesTheEdges) {
    const ThresholdCase& c = GetParam();
    EXPECT_EQ(thresholds_from_values(c.values, c.bins), c.expected);
}

// The name generator returns param.name, so each case name must be unique and must be a valid
// gtest name. Three distinct values split into 4 bins give their two midpoints, while a single
// value, one bin, or all-equal values give no edges.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThresholdsFromValues,
    ::testing::Values(ThresholdCase{"midpoints", {3.0, 1.0, 2.0}, 4, {1.5, 2.5}},
                      ThresholdCase{"single_value", {1.0}, 4, {}},
                      ThresholdCase{"one_bin", {1.0, 2.0, 3.0}, 1, {}},
                      ThresholdCase{"all_equal", {2.0, 2.0, 2.0}, 4, {}},
                      ThresholdCase{"repeated_values_equal_width", repeated_values(), 2, {5.0}},
                      ThresholdCase{"integral_equal_width", integers_1_to_50(), 4, equal_width(1.0, 50.0, 4)},
                      // Sorted values are k + 0.5; positions 12, 25 and 37 open the edges.
                      ThresholdCase{"quantile_midpoints", fractional_50(), 4, {12.0, 25.0, 37.0}}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return info.param.name; });

// The distinct values 1, 1.5, 2 and 3 give the midpoint edges 1.25, 1.75 and 2.5. Each code counts
// the edges strictly below the value, so 2.0 sits above two edges and gets code 2.
TEST(Prebinning, ValueOnAnEdgeFallsIntoTheLowerBin) {
    const FeatureMatrix matrix(4, 1, {1.0, 2.0, 1.5, 3.0});
    const auto bins = prebin_feature(matrix, 0, 4);
    ASSERT_TRUE(bins.has_value());
    EXPECT_EQ(bins->thresholds, (std::vector<double>{1.25, 1.75, 2.5}));
    EXPECT_EQ(bins->codes, (std::vector<std::uint16_t>{0, 2, 1, 3}));
    EXPECT_EQ(bins->bin_count, 4u);
    const std::vector<double> edge{1.5};
    // The value 1.5 equals the only edge, so it is not counted as above it and falls into bin 0,
    // not bin 1.
    EXPECT_EQ(bin_codes_for_feature(matrix, 0, edge), (std::vector<std::uint16_t>{0, 1, 0, 1}));
}

// Reference: edges from a plain sort of the column, codes by counting the edges below each value.
TEST(Prebinning, MatchesSortedEdgesAndCountedCodes) {
    // More rows than one binning chunk, so the chunked sort and code passes are exercised.
    std::vector<double> column;
    for (int index = 0; index < 300000; ++index) {
        const double value = std::sin(index * 0.37) * 1e3 * ((index % 7) - 3);
        // Every eleventh row is a signed zero, +0.0 on even indices and -0.0 on odd ones. Rows
        // where index % 7 == 3 multiply by zero and also come out as zeros, so the sort and the
        // edge comparison both meet many zeros of either sign.
        column.push_back(index % 11 == 0 ? (index % 2 == 0 ? 0.0 : -0.0) : value);
    }
    // The two extremes make sure the outermost bins still hold values far from the rest.
    column.push_back(-1e300);
    column.push_back(1e300);
    // The rows are interleaved row by row, so feature 0 is the constant 1.0 and feature 1 is the
    // column under test.
    std::vector<double> values;
    for (const double value : column) {
        values.push_back(1.0);
        values.push_back(value);
    }
    const FeatureMatrix matrix(column.size(), 2, values);
    for (const std::uint64_t bins : {4u, 64u, 512u, 20000u}) {
        SCOPED_TRACE(bins);
        const auto prebinned = prebin_feature(matrix, 1, bins);
        ASSERT_TRUE(prebinned.has_value());
        std::vector<double> sorted = column;
        // The reference sorts with the same total_order_key ordering and then uses
        // thresholds_from_sorted, so the prebinned edges must equal these exactly.
        std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
        EXPECT_EQ(prebinned->thresholds, thresholds_from_sorted(sorted, bins)) << bins;
        ASSERT_EQ(prebinned->codes.size(), column.size());
        // Every row among the first 2000 is checked, then every 97th row, which keeps the check
        // over 300002 rows cheap.
        for (std::size_t row = 0; row < column.size(); row += row < 2000 ? 1 : 97) {
            // A code is the number of edges strictly below the value, so a value lying exactly on
            // an edge takes the lower bin.
            const auto below = std::count_if(prebinned->thresholds.begin(), prebinned->thresholds.end(),
                                             [&](double edge) { return edge < column[row]; });
            ASSERT_EQ(prebinned->codes[row], static_cast<std::uint16_t>(below)) << bins << " row " << row;
        }
    }
}

TEST(Prebinning, ConstantFeatureHasNoBinsAndBlocksParallelWork) {
    // The matrix is row-major with 3 rows: feature 0 holds 1, 2 and 3, and feature 1 is the
    // constant 4.
    const FeatureMatrix matrix(3, 2, {1.0, 4.0, 2.0, 4.0, 3.0, 4.0});
    const std::vector<SplitterKind> splitters{SplitterKind::axis_histogram(8)};
    const SplitCaches caches = prepare_split_caches(matrix, splitters);
    // Only feature 0 gets bins. The constant feature is left out, so not every feature is binned.
    EXPECT_EQ(caches.histogram_feature_indices, (std::vector<std::uint64_t>{0}));
    EXPECT_FALSE(caches.all_features_binned);
    // Eight bins fit one-byte codes.
    EXPECT_TRUE(caches.row_codes.empty());
    std::vector<std::uint16_t> codes;
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t feature = 0; feature < 2; ++feature) codes.push_back(caches.row_code(row, feature));
    }
    // Feature 0 takes codes 0, 1 and 2, one per distinct value, and the constant feature reads as
    // kNoBin in every row.
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{0, kNoBin, 1, kNoBin, 2, kNoBin}));
}

// A splitter list together with the bin count that prepare_split_caches is expected to settle on.
struct BinClampCase {
    std::vector<SplitterKind> splitters;
    std::uint64_t bins;
};

TEST(Prebinning, ClampsTheFirstHistogramEntrysBins) {
    const FeatureMatrix matrix(3, 1, {1.0, 2.0, 3.0});
    // A request for 1 bin is raised to 2, a request for 5000 is capped at 1024, the first
    // histogram splitter decides over later ones (64 rather than 8), and with no histogram
    // splitter the count is 0.
    const std::vector<BinClampCase> cases{
        {{SplitterKind::axis_histogram(1)}, 2},
        {{SplitterKind::axis_histogram(5000)}, 1024},
        {{SplitterKind::axis(), SplitterKind::axis_histogram(64), SplitterKind::axis_histogram(8)}, 64},
        {{SplitterKind::diagonal_2d()}, 0}};
    for (const BinClampCase& c : cases) {
        const SplitCaches caches = prepare_split_caches(matrix, c.splitters);
        EXPECT_EQ(caches.bins, c.bins);
    }
    const std::vector<SplitterKind> diagonal_only{SplitterKind::diagonal_2d()};
    const SplitCaches none = prepare_split_caches(matrix, diagonal_only);
    // A list holding only a diagonal splitter prepares neither presorted orders nor row codes.
    EXPECT_TRUE(none.presorted_orders.empty());
    EXPECT_FALSE(none.row_codes_prepared());
}

// The plain reference: every row added in list order.
NodeHistogram reference_histogram(const SplitCaches& caches, const Dataset& data, std::span<const RowIndex> rows) {
    // The histogram is laid out with `bins` records per feature, so record feature * bins + code.
    // Rows whose code is kNoBin add nothing.
    NodeHistogram histogram(caches.n_features * caches.bins);
    for (const RowIndex row : rows) {
        for (std::size_t feature = 0; feature < caches.n_features; ++feature) {
            const std::uint16_t code = caches.row_code(row, feature);
            if (code != kNoBin) histogram[feature * caches.bins + code].add(data.weights[row], data.targets[row]);
        }
    }
    return histogram;
}

// Counts must match exactly, while the three weighted sums may differ by 1e-9 in absolute terms.
void expect_histograms_near(const NodeHistogram& actual, const NodeHistogram& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t record = 0; record < actual.size(); ++record) {
        EXPECT_EQ(actual[record].count, expected[record].count) << record;
        EXPECT_NEAR(actual[record].sum_w, expected[record].sum_w, 1e-9) << record;
        EXPECT_NEAR(actual[record].sum_wy, expected[record].sum_wy, 1e-9) << record;
        EXPECT_NEAR(actual[record].sum_wy2, expected[record].sum_wy2, 1e-9) << record;
    }
}

class NodeHistograms : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NodeHistograms, AccumulationMatchesPlainSumsOnEveryPool) {
    // The row counts straddle 32768 (32767, 32768 and 70001) so that the chunk boundaries are
    // exercised.
    const std::size_t rows = GetParam();
    const Dataset data = make_dataset(rows, 3, -1.0, 1.0, [](std::span<const double> x) { return x[0] - x[2]; });
    const std::vector<SplitterKind> splitters{SplitterKind::axis_histogram(16)};
    const SplitCaches caches = prepare_split_caches(data.matrix, splitters);
    ASSERT_TRUE(caches.all_features_binned);
    std::vector<RowIndex> node_rows;
    for (std::size_t row = 0; row < rows; row += 1) node_rows.push_back(static_cast<RowIndex>(row));

    // Each call starts from a freshly zeroed histogram, so every pool size accumulates from the
    // same empty state.
    const auto accumulate = [&] {
        NodeHistogram histogram = zeroed_histogram(caches, caches.bins);
        accumulate_node_histogram(caches, caches.bins, node_rows, data.targets, data.weights, histogram);
        return histogram;
    };
    const NodeHistogram single = testing::on_pool(1, accumulate);
    expect_histograms_near(single, reference_histogram(caches, data, node_rows));
    // Chunking depends on the row count only: other pools give the very same bits.
    for (const std::size_t threads : {2u, 8u}) {
        const NodeHistogram other = testing::on_pool(threads, accumulate);
        // operator== demands exact equality with the single-thread result, not closeness.
        EXPECT_TRUE(other == single) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, NodeHistograms, ::testing::Values(1000, 32767, 32768, 70001));

// One-byte codes (up to 255 bins) and two-byte codes give the very same histogram bits; 256 bins
// and more keep two bytes.
TEST(NodeHistograms, OneByteCodesGiveTheBitsOfTwoByteCodes) {
    const Dataset data = make_dataset(40000, 4, -1.0, 1.0, [](std::span<const double> x) { return x[0] * x[1] - x[3]; });
    for (const std::uint64_t bins : {16u, 255u, 256u}) {
        const std::vector<SplitterKind> splitters{SplitterKind::axis_histogram(bins)};
        const SplitCaches narrow = prepare_split_caches(data.matrix, splitters);
        // A one-byte table exists exactly when bins <= 255. At 256 bins only the two-byte table is
        // filled.
        ASSERT_EQ(narrow.row_codes_narrow.empty(), bins > 255) << bins;
        // For narrow cases the copy receives a two-byte table filled row-major (row * 4 + feature)
        // from the narrow codes. Clearing the narrow table then forces accumulation onto the
        // two-byte path.
        SplitCaches wide = narrow;
        if (bins <= 255) {
            wide.row_codes.resize(narrow.row_codes_narrow.size());
            for (std::size_t row = 0; row < 40000; ++row) {
                for (std::size_t feature = 0; feature < 4; ++feature) {
                    wide.row_codes[row * 4 + feature] = narrow.row_code(row, feature);
                }
            }
            wide.row_codes_narrow.clear();
        }
        std::vector<RowIndex> node_rows;
        // Using every third row makes the node a strided subset of the rows instead of all of
        // them.
        for (std::size_t row = 0; row < 40000; row += 3) node_rows.push_back(static_cast<RowIndex>(row));
        NodeHistogram histogram = zeroed_histogram(narrow, narrow.bins);
        accumulate_node_histogram(narrow, narrow.bins, node_rows, data.targets, data.weights, histogram);
        NodeHistogram reference = zeroed_histogram(wide, wide.bins);
        accumulate_node_histogram(wide, wide.bins, node_rows, data.targets, data.weights, reference);
        // Exact bit equality between the narrow and wide accumulation, with closeness to the plain
        // reference checked as well.
        EXPECT_TRUE(histogram == reference) << bins;
        expect_histograms_near(histogram, reference_histogram(wide, data, node_rows));
    }
}

// A node below the parallel size is one chunk: its histogram must carry the very bits of adding
// every row in list order, whichever instruction set the loop uses, whether the row statistics
// come packed, from separate targets and weights, or from the targets alone under unit weights,
// with the features accumulated by one task or split among several (a pool of 8 and a node of
// most training rows), on tied values, zero-weight rows (how a fit without a value is expressed:
// the matrix refuses non-finite values) and negative-zero targets.
TEST(NodeHistograms, SingleChunkAccumulationHasTheBitsOfPlainSums) {
    constexpr std::size_t kRows = 30000;
    constexpr std::size_t kCols = 12;
    // The fixed seed keeps the data, and therefore the exact bit comparison, reproducible.
    std::mt19937_64 engine(11);
    std::normal_distribution<double> normal;
    std::vector<double> values(kRows * kCols);
    for (std::size_t at = 0; at < values.size(); ++at) {
        const double value = normal(engine);
        // Column 1 repeats a few values.
        values[at] = at % kCols == 1 ? std::round(value * 2.0) : value;
    }
    Dataset weighted{FeatureMatrix(kRows, kCols, values), std::vector<double>(kRows), std::vector<double>(kRows)};
    for (std::size_t row = 0; row < kRows; ++row) {
        // Every 97th target is -0.0. Every 13th weight is 0, and the others are 0.25 + k * 0.5
        // with k from 0 to 7, so 0.25 to 3.75.
        weighted.targets[row] = row % 97 == 0 ? -0.0 : normal(engine) * 3.0;
        weighted.weights[row] = row % 13 == 0 ? 0.0 : 0.25 + static_cast<double>(engine() % 8) * 0.5;
    }
    // This dataset shares the matrix and targets but uses weights of 1, for the unit-weight
    // source.
    Dataset unit{weighted.matrix, weighted.targets, std::vector<double>(kRows, 1.0)};
    ASSERT_FALSE(all_unit_weights(weighted.weights));
    ASSERT_TRUE(all_unit_weights(unit.weights));
    const GradientPacks packed = pack_gradients(weighted.targets, weighted.weights);
    // Each source pairs a dataset with the RowStatistics handed to accumulation: default for
    // separate targets and weights, the packed gradients, or the unit-weight flag with no pack.
    struct Source {
        const Dataset* data;
        RowStatistics statistics;
        const char* name;
    };
    const Source sources[] = {{&weighted, RowStatistics{}, "separate"},
                              {&weighted, RowStatistics{packed, false}, "packed"},
                              {&unit, RowStatistics{{}, true}, "unit weights"}};
    // 64 bins use one-byte codes and 512 bins use two-byte codes, so both tables are checked.
    for (const std::uint64_t bins : {64u, 512u}) {
        const std::vector<SplitterKind> splitters{SplitterKind::axis_histogram(bins)};
        const SplitCaches caches = prepare_split_caches(weighted.matrix, splitters);
        ASSERT_EQ(caches.row_codes_narrow.empty(), bins > 255);
        for (const std::size_t stride : {1u, 3u, 29u}) {
            std::vector<RowIndex> node_rows;
            // The start is stride / 2, giving offsets 0, 1 and 14.
            for (std::size_t row = stride / 2; row < kRows; row += stride) node_rows.push_back(static_cast<RowIndex>(row));
            for (const Source& source : sources) {
                const Dataset& data = *source.data;
                // The reference uses the source's own weights, so the unit source is compared
                // against sums taken with weight 1.
                const NodeHistogram expected = reference_histogram(caches, data, node_rows);
                for (const std::size_t threads : {1u, 8u}) {
                    const NodeHistogram histogram = testing::on_pool(threads, [&] {
                        NodeHistogram accumulated = zeroed_histogram(caches, caches.bins);
                        accumulate_node_histogram(caches, caches.bins, node_rows, data.targets, data.weights,
                                                  accumulated, source.statistics);
                        return accumulated;
                    });
                    ASSERT_EQ(histogram.size(), expected.size());
                    // memcmp compares raw bytes, so it also tells -0.0 apart from 0.0, which == on
                    // doubles would treat as equal.
                    const bool same_bits = std::memcmp(histogram.data(), expected.data(),
                                                       histogram.size() * sizeof(BinStats)) == 0;
                    EXPECT_TRUE(same_bits) << bins << " bins, stride " << stride << ", " << source.name << ", "
                                           << threads << " threads";
                }
            }
        }
    }
}

// A feature without bins (a constant column) has no code in any row: accumulation must skip it in
// every row, leave its records zero, and give the other features the bits of the plain sums; with
// every feature binned, the table has a code everywhere and accumulation skips the test for none.
TEST(NodeHistograms, FeatureWithoutBinsIsSkippedInEveryRow) {
    constexpr std::size_t kRows = 20000;
    std::mt19937_64 engine(5);
    std::normal_distribution<double> normal;
    std::vector<double> with_constant(kRows * 3);
    std::vector<double> targets(kRows);
    for (std::size_t row = 0; row < kRows; ++row) {
        with_constant[row * 3] = normal(engine);
        // Column 1 is the constant 4.0, so it gets no bins and has no code in any row.
        with_constant[row * 3 + 1] = 4.0;
        with_constant[row * 3 + 2] = normal(engine);
        targets[row] = normal(engine);
    }
    const std::vector<double> unit(kRows, 1.0);
    const std::vector<SplitterKind> splitters{SplitterKind::axis_histogram(512)};
    const SplitCaches caches = prepare_split_caches(FeatureMatrix(kRows, 3, with_constant), splitters);
    ASSERT_FALSE(caches.all_features_binned);
    ASSERT_FALSE(caches.every_row_code_set);
    std::vector<RowIndex> node_rows;
    // The node uses the odd rows only.
    for (std::size_t row = 1; row < kRows; row += 2) node_rows.push_back(static_cast<RowIndex>(row));
    // The reference dataset rebuilds the same matrix, so it matches the one the caches were
    // prepared from.
    const Dataset data{FeatureMatrix(kRows, 3, with_constant), targets, unit};
    NodeHistogram histogram = zeroed_histogram(caches, caches.bins);
    accumulate_node_histogram(caches, caches.bins, node_rows, targets, unit, histogram, RowStatistics{{}, true});
    const NodeHistogram expected = reference_histogram(caches, data, node_rows);
    EXPECT_EQ(std::memcmp(histogram.data(), expected.data(), histogram.size() * sizeof(BinStats)), 0);
    // Feature 1's records sit at offsets bins to 2 * bins - 1, and every one of them must remain
    // an empty BinStats.
    for (std::uint64_t bin = 0; bin < caches.bins; ++bin) EXPECT_EQ(histogram[caches.bins + bin], BinStats{}) << bin;

    const Dataset complete = make_dataset(kRows, 3, -1.0, 1.0, [](std::span<const double> x) { return x[1]; });
    // With no constant column, every row has a code for every feature.
    EXPECT_TRUE(prepare_split_caches(complete.matrix, splitters).every_row_code_set);
}

TEST(NodeHistograms, LargerChildBySubtractionMatchesItsOwnAccumulation) {
    const Dataset data =
        make_dataset(5000, 2, 0.0, 1.0, [](std::span<const double> x) { return x[0] > 0.4 ? 2.0 : -1.0; });
    const std::vector<SplitterKind> splitters{SplitterKind::axis_histogram(32)};
    const SplitCaches caches = prepare_split_caches(data.matrix, splitters);
    std::vector<RowIndex> rows(5000);
    for (std::size_t row = 0; row < rows.size(); ++row) rows[row] = static_cast<RowIndex>(row);
    NodeHistogram parent = zeroed_histogram(caches, caches.bins);
    // The parent histogram covers all 5000 rows, and it serves as the base the larger child is
    // derived from.
    accumulate_node_histogram(caches, caches.bins, rows, data.targets, data.weights, parent);

    // Split feature 0 after bin 9 and let the materialisation build both children's histograms.
    BinStats left;
    // Feature 0 occupies records 0 to bins - 1, so the left side sums bins 0 to 9, and the totals
    // sum all of feature 0's bins.
    for (std::uint64_t bin = 0; bin <= 9; ++bin) left += parent[bin];
    BinStats totals;
    for (std::uint64_t bin = 0; bin < caches.bins; ++bin) totals += parent[bin];
    // The axis threshold is thresholds[9], the edge above bin 9, so rows with code 9 or less fall
    // on the left side, matching the summed stats.
    std::optional<HistogramCandidate> candidate = HistogramCandidate{
        Split::Axis{0, caches.feature_bins[0]->thresholds[9], true}, 1.0, 9, left.count, totals.count - left.count,
        left, totals - left};
    BoosterConfig config;
    // The inputs pass &parent, which lets one child be taken as the parent minus the other. Both
    // children are then compared to direct reference sums.
    HistogramMaterializeInputs inputs{caches, caches.bins, rows, data.targets, data.weights, 0.0, &parent, 1, true,
                                      nullptr};
    std::optional<SplitCandidate> best;
    materialize_histogram_split(candidate, inputs, best);
    ASSERT_TRUE(best.has_value());
    ASSERT_TRUE(best->left_histogram && best->right_histogram);
    EXPECT_EQ(best->left_rows.size(), left.count);
    expect_histograms_near(*best->left_histogram, reference_histogram(caches, data, best->left_rows));
    expect_histograms_near(*best->right_histogram, reference_histogram(caches, data, best->right_rows));
    EXPECT_EQ(*best->left_summary, left);
}

// Node order on the sequential and the chunked path, including splits that send every row one way.
TEST(Partition, KeepsNodeOrderOnBothPaths) {
    for (const std::size_t rows : {100u, 40000u}) {
        const Dataset data = make_dataset(rows, 2, 0.0, 1.0, [](std::span<const double>) { return 0.0; });
        const std::vector<SplitterKind> splitters{SplitterKind::axis_histogram(8)};
        const SplitCaches caches = prepare_split_caches(data.matrix, splitters);
        // Codes for feature 1 drive both the partition and the expected result.
        const std::vector<std::uint16_t>& codes = caches.feature_bins[1]->codes;
        std::vector<RowIndex> all_rows;
        std::vector<RowIndex> upper_rows;
        for (std::size_t row = 0; row < rows; row += 1) {
            // The row list runs in descending order, so a partition that sorted its rows instead
            // of keeping their order would fail.
            const auto reversed = static_cast<RowIndex>(rows - 1 - row);
            all_rows.push_back(reversed);
            if (codes[reversed] > 3) upper_rows.push_back(reversed);
        }
        struct Case {
            const std::vector<RowIndex>* node_rows;
            std::uint64_t bin;
        };
        // Bin 0 mixes the two sides. Bin 7 is the top code among 8 bins, so every row goes left.
        // upper_rows contains only codes above 3, so bin 3 sends every row right.
        for (const Case c : {Case{&all_rows, 0}, Case{&all_rows, 3}, Case{&all_rows, 7}, Case{&upper_rows, 3}}) {
            std::vector<RowIndex> left;
            std::vector<RowIndex> right;
            partition_rows_by_bin(caches, *c.node_rows, 1, c.bin, left, right);
            std::vector<RowIndex> expected_left;
            std::vector<RowIndex> expected_right;
            // The rule is that code <= bin goes left, applied in node order.
            for (const RowIndex row : *c.node_rows) (codes[row] <= c.bin ? expected_left : expected_right).push_back(row);
            EXPECT_EQ(left, expected_left) << rows << " rows, bin " << c.bin;
            EXPECT_EQ(right, expected_right) << rows << " rows, bin " << c.bin;
        }
    }
}

}  // namespace
}  // namespace ferrolinde::core
