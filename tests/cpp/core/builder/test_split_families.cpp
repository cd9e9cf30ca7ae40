/*
 * Checks that each split family finds a boundary planted in its data and that its fast paths
 * choose what simpler reference computations choose. Planted-structure tests build data from
 * `make_dataset` or by hand, grow a tree with `grow`, and judge only the root split, through
 * `root_branch` and the `agreement` share below. Periodic and sparse-set tests also call the
 * candidate helpers directly: phase grouping, boundary placement, eligibility and dense ids.
 * Histogram tests feed hand-made bins to `scan_histogram_bins` and compare it with a plain
 * in-order scan. The last suite compares closed-form family paths with the general path under a
 * zero-weight graph penalty.
 */
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder_fixtures.hpp"
#include "core/tree/builder/axis_candidates.hpp"
#include "core/tree/builder/periodic_sparse_candidates.hpp"

namespace ferrolinde::core {
namespace {

using testing::config_with;
using testing::Dataset;
using testing::grow;
using testing::make_dataset;
using testing::root_branch;

// Share of rows whose side under the tree's root split agrees with the planted membership.
double agreement(const Tree& tree, const Dataset& data, const std::function<bool(std::span<const double>)>& planted) {
    // Only the root split is judged; deeper nodes play no part in the share.
    const Split& split = root_branch(tree).split;
    std::size_t agree = 0;
    std::size_t total = data.matrix.rows();
    std::size_t inside_left = 0;
    std::size_t inside = 0;
    // Example: if all 100 members go right and all other rows go left, then agree is 0 and
    // inside_left * 2 = 0 < 100, so the share is flipped to 1 - 0 / total = 1.
    for (std::size_t row = 0; row < total; ++row) {
        const bool left = split.goes_left(data.matrix, row);
        const bool member = planted(data.matrix.row(row));
        inside += member ? 1 : 0;
        inside_left += (member && left) ? 1 : 0;
        agree += left == member ? 1 : 0;
    }
    // The planted set may sit on either side of the split.
    return inside_left * 2 >= inside ? static_cast<double>(agree) / total
                                     : 1.0 - static_cast<double>(agree) / total;
}

// Targets step from 1 to 5 where feature 1 crosses 0.3. Both the exact and the 64-bin histogram
// splitter must cut feature 1 within 0.03 of 0.3, send missing values left and place at least 98%
// of rows on the planted side.
TEST(PlantedStructure, AxisThreshold) {
    const auto planted = [](std::span<const double> x) { return x[1] <= 0.3; };
    const Dataset data = make_dataset(400, 3, 0.0, 1.0, [&](std::span<const double> x) { return planted(x) ? 1.0 : 5.0; });
    for (const SplitterKind& splitter : {SplitterKind::axis(), SplitterKind::axis_histogram(64)}) {
        const Tree tree = grow(config_with({splitter}), data);
        const auto* axis = root_branch(tree).split.get_if<Split::Axis>();
        ASSERT_NE(axis, nullptr);
        EXPECT_EQ(axis->feature, 1u);
        EXPECT_NEAR(axis->threshold, 0.3, 0.03);
        EXPECT_TRUE(axis->missing_goes_left);
        EXPECT_GE(agreement(tree, data, planted), 0.98);
    }
}

// Targets change across the line x0 + x1 = 1. With axis and diagonal splitters both offered, the
// diagonal must win with normal (1, 1) and a threshold within 0.02 of 1, and it must misplace no
// row.
TEST(PlantedStructure, DiagonalSum) {
    const auto planted = [](std::span<const double> x) { return x[0] + x[1] <= 1.0; };
    const Dataset data = make_dataset(600, 2, 0.0, 1.0, [&](std::span<const double> x) { return planted(x) ? 0.0 : 4.0; });
    const Tree tree = grow(config_with({SplitterKind::axis(), SplitterKind::diagonal_2d()}), data);
    const auto* diagonal = root_branch(tree).split.get_if<Split::Diagonal2D>();
    ASSERT_NE(diagonal, nullptr);
    EXPECT_EQ(diagonal->normal_x, 1.0);
    EXPECT_EQ(diagonal->normal_y, 1.0);
    EXPECT_NEAR(diagonal->threshold, 1.0, 0.02);
    EXPECT_EQ(agreement(tree, data, planted), 1.0);
}

// Targets are 3 inside a circle of radius 0.3 around (0.5, 0.5). The fitted disc must have its
// centre and radius within 0.05 of these values and hold at least 97% agreement.
TEST(PlantedStructure, GaussianDisc) {
    const auto planted = [](std::span<const double> x) {
        return std::hypot(x[0] - 0.5, x[1] - 0.5) <= 0.3;
    };
    const Dataset data = make_dataset(800, 2, 0.0, 1.0, [&](std::span<const double> x) { return planted(x) ? 3.0 : 0.0; });
    const Tree tree = grow(config_with({SplitterKind::gaussian_2d()}), data);
    const auto* disc = root_branch(tree).split.get_if<Split::Gaussian2D>();
    ASSERT_NE(disc, nullptr);
    EXPECT_NEAR(disc->center_x, 0.5, 0.05);
    EXPECT_NEAR(disc->center_y, 0.5, 0.05);
    EXPECT_NEAR(disc->radius, 0.3, 0.05);
    EXPECT_GE(agreement(tree, data, planted), 0.97);
}

// Hours 22:00 to 02:00 behave differently: the interval wraps past midnight.
bool night(double hour) { return hour >= 22.0 || hour <= 2.0; }

// Column 0 is uniform noise and column 1 is the hour; values are stored row-major, so row r uses
// entries 2r and 2r + 1. With whole hours the engine draws only the noise column, so the noise
// differs from the continuous case.
Dataset night_data(bool whole_hours) {
    std::mt19937_64 engine(11);
    std::uniform_real_distribution<double> uniform(0.0, 24.0);
    const std::size_t rows = 960;
    std::vector<double> values(rows * 2);
    std::vector<double> targets(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        // row % 24 gives each of the hours 0 to 23 exactly 40 times in 960 rows; the value 24
        // never appears.
        const double hour = whole_hours ? static_cast<double>(row % 24) : uniform(engine);
        values[row * 2] = uniform(engine);
        values[row * 2 + 1] = hour;
        targets[row] = night(hour) ? 6.0 : 1.0;
    }
    return Dataset{FeatureMatrix(rows, 2, values), targets, std::vector<double>(rows, 1.0)};
}

// Parameters are (whole_hours, squared_error); Combine yields all four pairs.
class PeriodicWrap : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(PeriodicWrap, RecoversTheNightInterval) {
    const auto [whole_hours, squared_error] = GetParam();
    const Dataset data = night_data(whole_hours);
    // The splitter is given the 24-hour period; the root must be a wrapping interval on feature 1
    // with period 24.
    BoosterConfig config = config_with({SplitterKind::periodic(24.0)});
    // The absolute loss takes the general path, which routes every node row per interval.
    if (!squared_error) config.loss = LossConfig::L1{};
    const Tree tree = grow(config, data);
    const auto* interval = root_branch(tree).split.get_if<Split::PeriodicInterval>();
    ASSERT_NE(interval, nullptr);
    EXPECT_EQ(interval->feature, 1u);
    EXPECT_EQ(interval->period, 24.0);
    // start greater than end is how the interval records that it passes midnight.
    EXPECT_GT(interval->start, interval->end) << "the interval must wrap";
    const double agree = agreement(tree, data, [](std::span<const double> x) { return night(x[1]); });
    // Continuous hours are searched on merged phase groups and then refined between distinct
    // phases, which recovers the exact boundary.
    EXPECT_EQ(agree, 1.0);
    if (whole_hours) {
        // With whole hours the tightest interval is [22, 2].
        EXPECT_EQ(interval->start, 22.0);
        EXPECT_EQ(interval->end, 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PeriodicWrap,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// 5e-13 apart, the first two phases must fall into one group, and with 32 groups allowed no
// merging is reported.
TEST(PeriodicPhases, NearDuplicatesFormOneGroupAndBoundariesWrap) {
    const std::vector<double> phases{1.0, 1.0 + 5e-13, 5.0};
    bool merged = true;
    // merged starts as true so the test can see group_phases set it to false.
    const auto groups = group_phases(phases, 32, merged);
    EXPECT_FALSE(merged);
    ASSERT_EQ(groups.size(), 2u);
    // Groups are half-open index ranges: {0, 2} covers phases 1.0 and 1.0 + 5e-13.
    EXPECT_EQ(groups[0], (std::pair<std::size_t, std::size_t>{0, 2}));
    // The expected layout is the group phases 1 and 5 first, then midpoints: 3 between 1 and 5,
    // and 15 for the wrap gap, since 5 to 1 + 24 = 25 has midpoint 15.
    const PhaseBoundaries boundaries = phase_boundaries(phases, groups, 24.0, merged);
    EXPECT_EQ(boundaries.starts[0], 1.0);
    EXPECT_EQ(boundaries.starts[1], 5.0);
    EXPECT_NEAR(boundaries.starts[2], 3.0, 1e-12);
    // The gap from 5 back round to 1 has its midpoint at 15.
    EXPECT_NEAR(boundaries.starts[3], 15.0, 1e-12);
}

// 1000 distinct phases from 0 to 23.976 exceed the general group limit. They must be merged into
// exactly kMaxPhaseGroupsGeneral groups, whose ranges start at index 0 and end at the last phase.
TEST(PeriodicPhases, ManyDistinctPhasesAreMergedIntoBoundedGroups) {
    std::vector<double> phases;
    for (int index = 0; index < 1000; ++index) phases.push_back(index * 0.024);
    bool merged = false;
    const auto groups = group_phases(phases, kMaxPhaseGroupsGeneral, merged);
    EXPECT_TRUE(merged);
    EXPECT_EQ(groups.size(), kMaxPhaseGroupsGeneral);
    EXPECT_EQ(groups.front().first, 0u);
    EXPECT_EQ(groups.back().second, phases.size());
}

struct EligibilityCase {
    std::string name;
    std::vector<double> hours;
    bool eligible;
};

// Without a schema, the period is rejected if a value is negative or above 24, or if the smallest
// value, 7.2, lies above a quarter of the period (6). Values reaching from 0 to 24 are accepted.
TEST(PeriodicPhases, RangeRulesWithoutASchema) {
    const std::vector<EligibilityCase> cases{{"negative", {-0.5, 3.0, 20.0}, false},
                                             {"beyond_period", {1.0, 25.0}, false},
                                             {"no_low_quarter", {7.2, 12.0, 24.0}, false},
                                             {"spans_the_period", {0.0, 12.0, 24.0}, true}};
    for (const EligibilityCase& c : cases) {
        const FeatureMatrix matrix(c.hours.size(), 1, c.hours);
        const std::vector<double> zeros(c.hours.size(), 0.0);
        std::vector<RowIndex> rows;
        for (std::size_t row = 0; row < c.hours.size(); ++row) rows.push_back(static_cast<RowIndex>(row));
        const BoosterConfig config;
        const SplitCaches caches;
        // Targets and weights are zero, and all rows are in the node; each case varies only the
        // hours.
        const NodeSearch search{config, matrix, zeros, zeros, rows, caches, {}, 0.0};
        EXPECT_EQ(periodic_feature_period(search, 0, 24.0).has_value(), c.eligible) << c.name;
    }
}

// The schema marks the hour column periodic with period 24, while the splitter asks for 7. The
// fitted interval must carry 24, so the schema wins.
TEST(PeriodicPhases, SchemaPeriodOverridesTheSplitter) {
    const Dataset plain = night_data(true);
    // The values are copied into a new matrix so the schema can be attached without changing the
    // shared night data.
    FeatureMatrix matrix = FeatureMatrix(plain.matrix.rows(), 2,
                                         std::vector<double>(plain.matrix.values().begin(), plain.matrix.values().end()))
                               .with_feature_schema(FeatureSchema{{"noise", "hour"},
                                                                  {FeatureKind::numeric(), FeatureKind::periodic(24)}});
    const Dataset data{std::move(matrix), plain.targets, plain.weights};
    const Tree tree = grow(config_with({SplitterKind::periodic(7.0)}), data);
    const auto* interval = root_branch(tree).split.get_if<Split::PeriodicInterval>();
    ASSERT_NE(interval, nullptr);
    EXPECT_EQ(interval->period, 24.0);
    EXPECT_EQ(interval->feature, 1u);
}

// The parameter selects squared error (true) or the L1 loss.
class SparseMembership : public ::testing::TestWithParam<bool> {};

TEST_P(SparseMembership, RecoversThePlantedId) {
    const bool squared_error = GetParam();
    const std::size_t rows = 300;
    std::vector<SparseSetColumn> columns(2);
    std::vector<double> values(rows);
    std::vector<double> targets(rows);
    std::mt19937_64 engine(3);
    for (std::size_t row = 0; row < rows; ++row) {
        // Each row gets one id from 0 to 9 and one from 10 to 14. Every third row also gets 42,
        // and exactly those rows have target 9, so 42 alone separates the targets.
        std::vector<std::uint64_t> tags{engine() % 10, 10 + engine() % 5};
        if (row % 3 == 0) tags.push_back(42);
        // Sparse column 0 holds one id from 0 to 3 per row, unrelated to the target.
        columns[0].entries.push_back({engine() % 4});
        columns[1].entries.push_back(tags);
        // Dense values are k + 0.5, never whole numbers, so by the rule tested in DenseIds they
        // carry no ids.
        values[row] = static_cast<double>(engine() % 6) + 0.5;
        targets[row] = row % 3 == 0 ? 9.0 : 1.0;
    }
    FeatureMatrix matrix = FeatureMatrix(rows, 1, values).with_sparse_sets(columns);
    const Dataset data{std::move(matrix), targets, std::vector<double>(rows, 1.0)};
    BoosterConfig config = config_with({SplitterKind::sparse_set()});
    if (!squared_error) config.loss = LossConfig::L1{};
    const Tree tree = grow(config, data);
    const auto* sparse = root_branch(tree).split.get_if<Split::SparseListContainsAny>();
    ASSERT_NE(sparse, nullptr);
    EXPECT_EQ(sparse->sparse_feature, 1u);
    EXPECT_EQ(sparse->ids, (std::vector<std::uint64_t>{42}));
    // Rows holding 42 go left, and with no other target in them the left leaf must be exactly 9.
    EXPECT_FALSE(sparse->missing_goes_left);
    const auto* left = root_branch(tree).left->get_if<Node::Leaf>();
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->value, 9.0);
}

INSTANTIATE_TEST_SUITE_P(Paths, SparseMembership, ::testing::Bool());

// Only whole, non-negative values give ids: -0.0 maps to id 0, while 3.5 and -3.0 give none.
TEST(DenseIds, WholeNumberValuesCarryIds) {
    EXPECT_EQ(dense_value_id(3.0), std::optional<std::uint64_t>(3));
    EXPECT_EQ(dense_value_id(-0.0), std::optional<std::uint64_t>(0));
    EXPECT_FALSE(dense_value_id(3.5).has_value());
    EXPECT_FALSE(dense_value_id(-3.0).has_value());

    // Rows holding 3.0 stand out; 3.5 never joins them.
    const std::vector<double> targets{5.0, 0.0, 0.0, 5.0, 0.0, 0.0};
    // Rows 0 and 3 hold 3.0 and target 5; the rest have target 0. Row 1 holds 3.5 and must go
    // right.
    const Dataset data{FeatureMatrix(6, 1, {3.0, 3.5, -0.0, 3.0, 1.0, 3.5}), targets, std::vector<double>(6, 1.0)};
    for (const bool squared_error : {true, false}) {
        BoosterConfig config = config_with({SplitterKind::sparse_set()});
        // Huber loss checks the non-squared path on the same data.
        if (!squared_error) config.loss = LossConfig::Huber{1.0};
        const Tree tree = grow(config, data);
        const auto* id_split = root_branch(tree).split.get_if<Split::SparseSetContainsAny>();
        ASSERT_NE(id_split, nullptr);
        EXPECT_EQ(id_split->ids, (std::vector<std::uint64_t>{3}));
        EXPECT_FALSE(root_branch(tree).split.goes_left(data.matrix, 1));
    }
}

// Rows 0, 4, 8 and so on carry ids {3, 7} and target 4; all others carry {5} and target 0.
TEST(SparseFamily, EqualGainsKeepTheSmallerIdAndSchemaLimitsToSparseColumns) {
    // Ids 7 and 3 mark the same rows: the tie stays with 3. Dense column 0 holds ids that would
    // separate the rows just as well, but with a schema and sparse-set columns it is not searched.
    const std::size_t rows = 40;
    std::vector<SparseSetColumn> columns(1);
    std::vector<double> values(rows);
    std::vector<double> targets(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        const bool marked = row % 4 == 0;
        columns[0].entries.push_back(marked ? std::vector<std::uint64_t>{3, 7} : std::vector<std::uint64_t>{5});
        values[row] = marked ? 1.0 : 2.0;
        targets[row] = marked ? 4.0 : 0.0;
    }
    for (const bool squared_error : {true, false}) {
        // The schema names column 0 numeric and the sparse column a sparse set, which confines the
        // search to the sparse column.
        FeatureMatrix matrix = FeatureMatrix(rows, 1, values)
                                   .with_sparse_sets(columns)
                                   .with_feature_schema(FeatureSchema{{"dense", "tags"},
                                                                      {FeatureKind::numeric(), FeatureKind::sparse_set()}});
        const Dataset data{std::move(matrix), targets, std::vector<double>(rows, 1.0)};
        BoosterConfig config = config_with({SplitterKind::sparse_set()});
        // Quantile 0.5 is the non-squared path here.
        if (!squared_error) config.loss = LossConfig::Quantile{0.5};
        const Tree tree = grow(config, data);
        const auto* sparse = root_branch(tree).split.get_if<Split::SparseListContainsAny>();
        ASSERT_NE(sparse, nullptr);
        EXPECT_EQ(sparse->ids, (std::vector<std::uint64_t>{3}));
    }
}

// With all values equal, the presorted order is still the identity 0..3. No cut exists, so each
// splitter and loss leaves the root a leaf.
TEST(AxisScans, ConstantFeatureYieldsNothingAndStillHasAnOrder) {
    const Dataset data{FeatureMatrix(4, 1, {2.0, 2.0, 2.0, 2.0}), {0.0, 1.0, 2.0, 3.0}, std::vector<double>(4, 1.0)};
    const SplitCaches caches = prepare_split_caches(data.matrix, std::vector<SplitterKind>{SplitterKind::axis()});
    ASSERT_TRUE(caches.presorted_orders[0].has_value());
    EXPECT_EQ(*caches.presorted_orders[0], (std::vector<RowIndex>{0, 1, 2, 3}));
    for (const SplitterKind& splitter : {SplitterKind::axis(), SplitterKind::axis_histogram(8)}) {
        for (const LossConfig& loss : {LossConfig(LossConfig::L2{}), LossConfig(LossConfig::L1{})}) {
            BoosterConfig config = config_with({splitter});
            config.loss = loss;
            EXPECT_TRUE(grow(config, data).root.is<Node::Leaf>());
        }
    }
}

TEST(HistogramAndExact, AgreeWhenEveryValueHasItsOwnBin) {
    // 40 distinct values per feature and 64 bins: the histogram edges are the exact midpoints.
    const Dataset data = make_dataset(40, 3, 0.0, 1.0, [](std::span<const double> x) {
        return std::sin(6.0 * x[0]) + (x[2] > 0.6 ? 2.0 : 0.0);
    });
    const Tree exact = grow(config_with({SplitterKind::axis()}), data);
    const Tree histogram = grow(config_with({SplitterKind::axis_histogram(64)}), data);
    const auto& exact_root = root_branch(exact);
    const auto& histogram_root = root_branch(histogram);
    // The chosen splits must be equal, and the gains within 1e-9, since only summation order may
    // differ.
    EXPECT_EQ(exact_root.split, histogram_root.split);
    EXPECT_NEAR(exact_root.gain, histogram_root.gain, 1e-9);
    for (std::size_t row = 0; row < data.matrix.rows(); ++row) {
        EXPECT_NEAR(testing::predict(exact, data.matrix, row), testing::predict(histogram, data.matrix, row), 1e-12);
    }
}

TEST(FindBestSplit, EqualGainsKeepTheLowerFeature) {
    // Features 0 and 1 are identical copies: the tie stays with feature 0.
    std::vector<double> values;
    std::vector<double> targets;
    for (int row = 0; row < 20; ++row) {
        values.push_back(row);
        values.push_back(row);
        // Rows 0 to 7 have target 1 and rows 8 to 19 have target 3, so the best cut lies between
        // values 7 and 8, at midpoint 7.5.
        targets.push_back(row < 8 ? 1.0 : 3.0);
    }
    const Dataset data{FeatureMatrix(20, 2, values), targets, std::vector<double>(20, 1.0)};
    for (const SplitterKind& splitter : {SplitterKind::axis(), SplitterKind::axis_histogram(32)}) {
        const Tree tree = grow(config_with({splitter}), data);
        const auto* axis = root_branch(tree).split.get_if<Split::Axis>();
        ASSERT_NE(axis, nullptr);
        EXPECT_EQ(axis->feature, 0u);
        EXPECT_EQ(axis->threshold, 7.5);
    }
}

// Diagonal and Gaussian splits need two dense features; with one feature the root must stay a
// leaf.
TEST(FindBestSplit, OneDenseFeatureGivesThePairFamiliesNothing) {
    const Dataset data = make_dataset(50, 1, 0.0, 1.0, [](std::span<const double> x) { return x[0]; });
    const Tree tree = grow(config_with({SplitterKind::diagonal_2d(), SplitterKind::gaussian_2d()}), data);
    EXPECT_TRUE(tree.root.is<Node::Leaf>());
}

TEST(FindBestSplit, EmptySplittersSearchAxisOnlyWithCachesForIt) {
    const Dataset data = make_dataset(50, 2, 0.0, 1.0, [](std::span<const double> x) { return x[0] > 0.5 ? 1.0 : 0.0; });
    const BoosterConfig config = config_with({});
    // Caches prepared for the empty list hold no presorted orders, so the node stays a leaf.
    EXPECT_TRUE(grow(config, data).root.is<Node::Leaf>());
    const SplitCaches axis_caches = prepare_split_caches(data.matrix, std::vector<SplitterKind>{SplitterKind::axis()});
    // The same empty splitter list grows a branch once caches with axis orders are passed, so axis
    // search depends on the caches.
    const Tree tree = fit_tree(config, data.matrix, data.targets, data.weights, axis_caches);
    EXPECT_TRUE(tree.root.is<Node::Branch>());
}

// Each bin holds one row of weight 1, with targets 0, 0, 4, 4. The mean is 2, so the totals'
// squared error is 4 * 4 = 16. Cutting after bin 1 leaves two pure sides, giving gain 16 - 0 - 0.
TEST(HistogramScan, ZeroParentLossMeansTheTotalsSquaredError) {
    BoosterConfig config = testing::config_with({SplitterKind::axis_histogram(4)});
    std::vector<BinStats> bins(4);
    bins[0].add(1.0, 0.0);
    bins[1].add(1.0, 0.0);
    bins[2].add(1.0, 4.0);
    bins[3].add(1.0, 4.0);
    BinStats totals;
    for (const BinStats& bin : bins) totals += bin;
    const std::vector<double> thresholds{0.5, 1.5, 2.5};
    const auto from_zero = scan_histogram_bins(config, 0, bins, 4, thresholds, totals, 0.0);
    ASSERT_TRUE(from_zero.has_value());
    EXPECT_EQ(from_zero->bin, 1u);
    EXPECT_DOUBLE_EQ(from_zero->gain, 16.0);
    // A non-zero parent loss is taken as given: -1 minus two zero sides yields gain -1.
    const auto negative = scan_histogram_bins(config, 0, bins, 4, thresholds, totals, -1.0);
    EXPECT_DOUBLE_EQ(negative->gain, -1.0);
    // Two bins scanned: exactly one boundary, after bin 0.
    const auto two = scan_histogram_bins(config, 0, bins, 2, thresholds, totals, 0.0);
    EXPECT_EQ(two->bin, 0u);
}

// The scan skips empty bins and stops once the right side is below the leaf minimum; it must keep
// the choice of offering every edge in order (a later edge wins only by more than 1e-12), with its
// gain and side statistics, on sparse histograms with tied gains.
TEST(HistogramScan, SkippingEmptyBinsAndTheTailKeepsThePlainChoice) {
    const auto plain_scan = [](const BoosterConfig& config, std::span<const BinStats> bins,
                               std::span<const double> thresholds, const BinStats& totals) {
        std::optional<HistogramCandidate> kept;
        BinStats left;
        // bin + 1 < bins.size() stops before the last bin, whose edge would leave the right side
        // empty.
        for (std::uint64_t bin = 0; bin + 1 < bins.size() && bin < thresholds.size(); ++bin) {
            left += bins[bin];
            if (left.count < config.min_samples_leaf || totals.count - left.count < config.min_samples_leaf) continue;
            const BinStats right = totals - left;
            const double gain = sse(totals) - sse(left) - sse(right);
            if (!kept || gain > kept->gain + 1e-12) {
                kept = HistogramCandidate{Split::Axis{0, thresholds[bin], true}, gain, bin, left.count, right.count,
                                          left, right};
            }
        }
        return kept;
    };
    std::mt19937_64 engine(5);
    for (int trial = 0; trial < 300; ++trial) {
        // Between 2 and 41 bins.
        const std::size_t bin_count = 2 + engine() % 40;
        std::vector<BinStats> bins(bin_count);
        for (BinStats& bin : bins) {
            // Mostly empty bins; the others repeat a few targets, so many edges tie on gain.
            if (engine() % 3 != 0) continue;
            for (std::uint64_t row = 0, rows = 1 + engine() % 4; row < rows; ++row) {
                bin.add(1.0, static_cast<double>(engine() % 3));
            }
        }
        BinStats totals;
        for (const BinStats& bin : bins) totals += bin;
        std::vector<double> thresholds(bin_count - 1);
        for (std::size_t edge = 0; edge < thresholds.size(); ++edge) thresholds[edge] = static_cast<double>(edge) + 0.5;
        // Larger minimums make the tail stop and the side-size skips matter.
        for (const std::uint64_t min_leaf : {1u, 2u, 5u}) {
            BoosterConfig config = testing::config_with({SplitterKind::axis_histogram(bin_count)});
            config.min_samples_leaf = min_leaf;
            const auto expected = plain_scan(config, bins, thresholds, totals);
            // A parent loss of 0 makes the scan use the totals' squared error, as in sse(totals)
            // above.
            const auto actual = scan_histogram_bins(config, 0, bins, bin_count, thresholds, totals, 0.0);
            ASSERT_EQ(actual.has_value(), expected.has_value()) << trial << " min " << min_leaf;
            if (!expected) continue;
            EXPECT_EQ(actual->bin, expected->bin) << trial << " min " << min_leaf;
            EXPECT_EQ(actual->gain, expected->gain) << trial;
            EXPECT_EQ(actual->left, expected->left) << trial;
            EXPECT_EQ(actual->right, expected->right) << trial;
            EXPECT_EQ(actual->split, expected->split) << trial;
        }
    }
}

// With depth 1 and at least 2 rows per leaf, among values 0 to 3 only the cut between 1 and 2
// leaves two rows a side. Its midpoint is 1.5.
TEST(ExactAxisScan, TwiceTheMinimumAdmitsOnlyTheMiddleBoundary) {
    const Dataset data{FeatureMatrix(4, 1, {0.0, 1.0, 2.0, 3.0}), {0.0, 0.0, 0.0, 9.0}, std::vector<double>(4, 1.0)};
    const Tree tree = grow(config_with({SplitterKind::axis()}, 1, 2), data);
    EXPECT_EQ(root_branch(tree).split, Split(Split::Axis{0, 1.5, true}));
    // Values 0, 1, 1, 3 allow only cuts of 1 against 3 rows, because the two rows holding 1 cannot
    // be parted. No cut meets the minimum, so the root stays a leaf.
    const Dataset tied{FeatureMatrix(4, 1, {0.0, 1.0, 1.0, 3.0}), {0.0, 0.0, 0.0, 9.0}, std::vector<double>(4, 1.0)};
    EXPECT_TRUE(grow(config_with({SplitterKind::axis()}, 1, 2), tied).root.is<Node::Leaf>());
}

// Targets step at feature 0 = 0.5. The caches hold 64-bin codes, but the configuration asks for 8
// bins, so the node must bin its own rows and still find the step within 0.02.
TEST(HistogramFamily, OtherBinCountsAreBinnedAtTheNode) {
    const auto planted = [](std::span<const double> x) { return x[0] <= 0.5; };
    const Dataset data = make_dataset(500, 2, 0.0, 1.0, [&](std::span<const double> x) { return planted(x) ? 1.0 : 3.0; });
    // Codes prepared for 64 bins must not serve an 8-bin entry.
    const SplitCaches caches = prepare_split_caches(data.matrix, std::vector<SplitterKind>{SplitterKind::axis_histogram(64)});
    const BoosterConfig config = config_with({SplitterKind::axis_histogram(8)});
    const Tree tree = fit_tree(config, data.matrix, data.targets, data.weights, caches);
    const auto* axis = root_branch(tree).split.get_if<Split::Axis>();
    ASSERT_NE(axis, nullptr);
    EXPECT_EQ(axis->feature, 0u);
    EXPECT_NEAR(axis->threshold, 0.5, 0.02);
    EXPECT_GE(agreement(tree, data, planted), 0.98);
}

}  // namespace
}  // namespace ferrolinde::core

namespace ferrolinde::core {
namespace {

// A graph penalty of weight 0 changes no gain but sends every family down its general path, which
// scores each proposal by routing the rows; the closed-form paths must agree with it.
class ClosedFormAgainstGeneral : public ::testing::TestWithParam<SplitterKind> {};

// Feature 0 holds whole hours and feature 1 a uniform value. Targets add a wrapping band from 20
// to 3, a diagonal step where x + hour > 26, and sin(row) noise, so each family has something to
// find.
TEST_P(ClosedFormAgainstGeneral, SamePartitionAndGain) {
    const std::size_t rows = 150;
    std::mt19937_64 engine(5);
    std::uniform_real_distribution<double> uniform(0.0, 24.0);
    std::vector<double> values(rows * 2);
    std::vector<double> targets(rows);
    std::vector<SparseSetColumn> columns(1);
    for (std::size_t row = 0; row < rows; ++row) {
        values[row * 2] = std::floor(uniform(engine));
        values[row * 2 + 1] = uniform(engine);
        const double hour = values[row * 2];
        const double x = values[row * 2 + 1];
        targets[row] = (hour >= 20.0 || hour <= 3.0 ? 3.0 : 0.0) + (x + hour > 26.0 ? 1.5 : 0.0) +
                       std::sin(static_cast<double>(row));
        // Each row's sparse set holds one id from 0 to 5 and one from 6 to 8.
        columns[0].entries.push_back({engine() % 6, 6 + engine() % 3});
    }
    const Dataset data{FeatureMatrix(rows, 2, values).with_sparse_sets(columns), targets,
                       std::vector<double>(rows, 1.0)};
    // Depth 1 and at least 5 rows per leaf, so both children are leaves.
    BoosterConfig closed = config_with({GetParam()}, 1, 5);
    BoosterConfig general = closed;
    // An edgeless graph over all rows with weight 0 adds no penalty but selects the general path.
    general.graph_split_regularization = GraphSplitRegularization{CsrGraph::from_edges(rows, {}), 0.0};
    const Tree closed_tree = grow(closed, data);
    const Tree general_tree = grow(general, data);
    const auto& closed_root = root_branch(closed_tree);
    const auto& general_root = root_branch(general_tree);
    // Gains may differ only by rounding; partitions must match row by row.
    EXPECT_NEAR(closed_root.gain, general_root.gain, 1e-9);
    for (std::size_t row = 0; row < rows; ++row) {
        EXPECT_EQ(closed_root.split.goes_left(data.matrix, row), general_root.split.goes_left(data.matrix, row))
            << row;
    }
    for (const Node* side : {closed_root.left.get(), closed_root.right.get()}) {
        ASSERT_TRUE(side->is<Node::Leaf>());
    }
    // The left leaf values must agree to 1e-12 once the partitions match.
    EXPECT_NEAR(closed_root.left->get_if<Node::Leaf>()->value, general_root.left->get_if<Node::Leaf>()->value, 1e-12);
}

// One case per family: axis, 16-bin histogram, diagonal, Gaussian, periodic with period 24, and
// sparse set.
INSTANTIATE_TEST_SUITE_P(Families, ClosedFormAgainstGeneral,
                         ::testing::Values(SplitterKind::axis(), SplitterKind::axis_histogram(16),
                                           SplitterKind::diagonal_2d(), SplitterKind::gaussian_2d(),
                                           SplitterKind::periodic(24.0), SplitterKind::sparse_set()));

}  // namespace
}  // namespace ferrolinde::core
