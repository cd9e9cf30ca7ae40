/*
 * Checks the rolling-origin splitter, which cuts a ForecastFrame into folds over its distinct
 * timestamps. Each fold trains up to an origin and validates on the next horizon timestamps.
 * Training windows expand, or are capped or slide when max_train_size is set. Train and validation
 * indices are row positions in the frame, where one series' rows follow another's. The tests also
 * cover the helpers that turn validation positions into actuals, the order in which construction
 * refuses bad settings, window-name parsing and averaging backtest metrics over folds.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/backtest_result.hpp"
#include "core/forecasting/splitter.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::row;
using testing::ts;

// A named empty optional, for the max_train_size and n_splits arguments.
constexpr std::optional<std::uint64_t> kNone = std::nullopt;

// Daily rows of one series on days first..last of January 2024, targets equal to the day.
std::vector<ForecastRow> days(const std::string& series, unsigned first, unsigned last) {
    std::vector<ForecastRow> rows;
    for (unsigned day = first; day <= last; ++day) rows.push_back(row(series, ts(2024, 1, day), day));
    return rows;
}

// Builds a frame of one series "s" with daily rows on days 1..count, each with a target equal to
// its day.
ForecastFrame one_series(unsigned count) { return ForecastFrame::from_rows(days("s", 1, count), ForecastFrequency::Daily); }

// Each case gives the splitter settings, and for each fold the first and last training day and the
// first validation day.
struct SplitCase {
    const char* name;
    std::uint64_t step;
    std::optional<std::uint64_t> max_train_size;
    std::optional<std::uint64_t> n_splits;
    ForecastSplitWindow window;
    // Per fold: first and last training day, first validation day.
    std::vector<std::vector<unsigned>> windows;
};

class RollingOrigins : public ::testing::TestWithParam<SplitCase> {};

// With horizon 2 and min_train_size 5 over 10 days, the first origin is day 5 with validation on
// days 6-7. The last origin is day 8, since validation must end by day 10. Validation positions
// are zero-based, so day 6 is position 5. Fold ids are zero-padded to four digits.
TEST_P(RollingOrigins, FoldsOfTenDailyTimestamps) {
    const SplitCase& c = GetParam();
    const auto splitter = RollingOriginSplitter::create(2, c.step, 5, c.max_train_size, c.n_splits, c.window);
    const std::vector<ForecastFold> folds = splitter.split(one_series(10));
    ASSERT_EQ(folds.size(), c.windows.size());
    for (std::size_t index = 0; index < folds.size(); ++index) {
        const ForecastFold& fold = folds[index];
        const auto& expected = c.windows[index];
        EXPECT_EQ(fold.fold_id, "fold_000" + std::to_string(index));
        EXPECT_EQ(fold.train_start, ts(2024, 1, expected[0]));
        EXPECT_EQ(fold.train_end, ts(2024, 1, expected[1]));
        EXPECT_EQ(fold.validation_start, ts(2024, 1, expected[2]));
        EXPECT_EQ(fold.validation_end, ts(2024, 1, expected[2] + 1));
        EXPECT_EQ(fold.metadata.origin_timestamp, fold.train_end);
        EXPECT_EQ(fold.metadata.train_timestamp_count, expected[1] - expected[0] + 1);
        EXPECT_EQ(fold.metadata.train_size, fold.train_indices.size());
        EXPECT_EQ(fold.metadata.validation_timestamp_count, 2u);
        EXPECT_EQ(fold.validation_indices, (std::vector<std::uint64_t>{expected[2] - 1, expected[2]}));
        EXPECT_EQ(fold.horizon, 2u);
        EXPECT_EQ(fold.step, c.step);
    }
}

// With max_train_size 5, capped expanding and sliding windows drop day 1, then day 2, and so on,
// just alike. An n_splits of 2 keeps the last two folds, and 9 is more than the 4 possible, so all
// are kept. With step 3 only origins 5 and 8 fit.
INSTANTIATE_TEST_SUITE_P(
    Splitter, RollingOrigins,
    ::testing::Values(
        SplitCase{"expanding", 1, kNone, kNone, ForecastSplitWindow::Expanding,
                  {{1, 5, 6}, {1, 6, 7}, {1, 7, 8}, {1, 8, 9}}},
        SplitCase{"capped_expanding", 1, 5, kNone, ForecastSplitWindow::Expanding,
                  {{1, 5, 6}, {2, 6, 7}, {3, 7, 8}, {4, 8, 9}}},
        SplitCase{"sliding", 1, 5, kNone, ForecastSplitWindow::Sliding, {{1, 5, 6}, {2, 6, 7}, {3, 7, 8}, {4, 8, 9}}},
        SplitCase{"last_two", 1, kNone, 2, ForecastSplitWindow::Expanding, {{1, 7, 8}, {1, 8, 9}}},
        SplitCase{"n_splits_above_count", 1, kNone, 9, ForecastSplitWindow::Expanding,
                  {{1, 5, 6}, {1, 6, 7}, {1, 7, 8}, {1, 8, 9}}},
        SplitCase{"step_three", 3, kNone, kNone, ForecastSplitWindow::Expanding, {{1, 5, 6}, {1, 8, 9}}}),
    [](const auto& info) { return std::string(info.param.name); });

// B's rows are positioned after all of A's. The first fold trains on A days 1-5 and B days 3-5,
// which gives eight positions, and validates on four positions over days 6-7. The metadata numbers
// match these counts (8, 4), the timestamp counts (5, 2) and the two series.
TEST(Splitter, PanelWithALateSeries) {
    std::vector<ForecastRow> rows = days("A", 1, 10);
    const std::vector<ForecastRow> late = days("B", 3, 10);
    rows.insert(rows.end(), late.begin(), late.end());
    const ForecastFrame frame = ForecastFrame::from_rows(rows, ForecastFrequency::Daily);
    const auto folds = RollingOriginSplitter::create(2, 1, 5, kNone, kNone, ForecastSplitWindow::Expanding).split(frame);
    ASSERT_EQ(folds.size(), 4u);
    const ForecastFold& first = folds.front();
    // A occupies positions 0..9, B (days 3..10) positions 10..17.
    EXPECT_EQ(first.train_indices, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 10, 11, 12}));
    EXPECT_EQ(first.validation_indices, (std::vector<std::uint64_t>{5, 6, 13, 14}));
    EXPECT_EQ(first.metadata, (ForecastFoldMetadata{ts(2024, 1, 5), 8, 4, 5, 2, 2}));

    // Horizon is the rank of a row's timestamp among the distinct validation timestamps, so day 6
    // is horizon 1 and day 7 is horizon 2 for both series.
    const auto actuals = validation_actuals_by_horizon(frame, first.validation_indices);
    ASSERT_EQ(actuals.size(), 4u);
    EXPECT_EQ(actuals[0], (ForecastActual{"A", ts(2024, 1, 6), 1, 6.0}));
    EXPECT_EQ(actuals[1], (ForecastActual{"A", ts(2024, 1, 7), 2, 7.0}));
    EXPECT_EQ(actuals[2], (ForecastActual{"B", ts(2024, 1, 6), 1, 6.0}));
    EXPECT_EQ(actuals[3], (ForecastActual{"B", ts(2024, 1, 7), 2, 7.0}));
    // Training actuals all get horizon 1. Index 5 is position 10, which is B's first row on day 3.
    const auto training = validation_actuals_at(frame, first.train_indices);
    ASSERT_EQ(training.size(), 8u);
    for (const ForecastActual& actual : training) EXPECT_EQ(actual.horizon, 1u);
    EXPECT_EQ(training[5], (ForecastActual{"B", ts(2024, 1, 3), 1, 3.0}));

    // A validation window where only one series has rows counts one series.
    const std::vector<ForecastRow> early_only = days("A", 1, 4);
    std::vector<ForecastRow> mixed = early_only;
    const std::vector<ForecastRow> b_late = days("B", 4, 4);
    mixed.insert(mixed.end(), b_late.begin(), b_late.end());
    const auto mixed_folds =
        RollingOriginSplitter::create(1, 1, 2, kNone, kNone, ForecastSplitWindow::Expanding)
            .split(ForecastFrame::from_rows(mixed, ForecastFrequency::Daily));
    ASSERT_EQ(mixed_folds.size(), 2u);
    EXPECT_EQ(mixed_folds[0].metadata.series_count, 1u);
    EXPECT_EQ(mixed_folds[1].metadata.series_count, 2u);
}

// Series "a" comes first in the frame, but its day 3 ranks second among the distinct timestamps,
// so it gets horizon 2 while b's day 1 gets horizon 1.
TEST(Splitter, ActualsByHorizonRankTheDistinctTimestamps) {
    const ForecastFrame frame = ForecastFrame::from_rows(
        {row("a", ts(2024, 3, 3), 3.0), row("b", ts(2024, 3, 1), 1.0)}, ForecastFrequency::Daily);
    const std::vector<std::uint64_t> positions = {0, 1};
    const auto actuals = validation_actuals_by_horizon(frame, positions);
    ASSERT_EQ(actuals.size(), 2u);
    EXPECT_EQ(actuals[0], (ForecastActual{"a", ts(2024, 3, 3), 2, 3.0}));
    EXPECT_EQ(actuals[1], (ForecastActual{"b", ts(2024, 3, 1), 1, 1.0}));
}

// Splitting needs more distinct timestamps than the horizon. Four timestamps are refused for
// min_train_size 2 and horizon 3, because the first fold needs 2 + 3 = 5.
TEST(Splitter, SplitRefusals) {
    const auto splitter = [](std::uint64_t horizon, std::uint64_t min_train) {
        return RollingOriginSplitter::create(horizon, 1, min_train, kNone, kNone, ForecastSplitWindow::Expanding);
    };
    expect_invalid_input([&] { splitter(3, 1).split(one_series(3)); },
                         "rolling-origin split requires more than 3 distinct timestamps for horizon 3, got 3");
    expect_invalid_input([&] { splitter(3, 2).split(one_series(4)); },
                         "rolling-origin split produced no folds: 4 timestamps cannot satisfy min_train_size 2 and "
                         "horizon 3");
    // Origins or their ends beyond 64 bits stop the sequence instead of wrapping around.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    expect_invalid_input([&] { splitter(2, huge).split(one_series(10)); },
                         "rolling-origin split produced no folds: 10 timestamps cannot satisfy min_train_size "
                         "18446744073709551615 and horizon 2");
    // A step of max-1 gives the fold at origin 5, and the next origin would pass 64 bits, so there
    // is exactly one fold.
    const auto folds =
        RollingOriginSplitter::create(2, huge - 1, 5, kNone, kNone, ForecastSplitWindow::Expanding).split(one_series(10));
    EXPECT_EQ(folds.size(), 1u);
}

// Each call below breaks several rules at once, and only the first rule in check order is
// reported: horizon, step, min_train_size, max against min, sliding's need for a max, then
// n_splits.
TEST(Splitter, ConstructionRefusalsInOrder) {
    const auto create = [](std::uint64_t h, std::uint64_t s, std::uint64_t m, std::optional<std::uint64_t> max,
                           std::optional<std::uint64_t> n, ForecastSplitWindow window) {
        return [=] { RollingOriginSplitter::create(h, s, m, max, n, window); };
    };
    const auto expanding = ForecastSplitWindow::Expanding;
    const auto sliding = ForecastSplitWindow::Sliding;
    expect_invalid_input(create(0, 0, 0, kNone, 0, expanding), "forecast horizon must be positive");
    expect_invalid_input(create(1, 0, 0, kNone, 0, expanding), "rolling-origin step must be positive");
    expect_invalid_input(create(1, 1, 0, kNone, 0, expanding), "min_train_size must be positive");
    expect_invalid_input(create(1, 1, 3, 2, 0, sliding), "max_train_size must be greater than or equal to min_train_size");
    expect_invalid_input(create(1, 1, 3, kNone, 0, sliding), "sliding forecast windows require max_train_size");
    expect_invalid_input(create(1, 1, 3, kNone, 0, expanding), "n_splits must be positive when provided");
    // sliding takes horizon, min_train_size and max_train_size in that order. Here the max of 4 is
    // below the min of 5.
    expect_invalid_input([] { RollingOriginSplitter::sliding(3, 5, 4); },
                         "max_train_size must be greater than or equal to min_train_size");
    // expanding defaults to step 1, with neither max_train_size nor n_splits.
    const auto expanding_splitter = RollingOriginSplitter::expanding(3, 5);
    EXPECT_EQ(expanding_splitter.step(), 1u);
    EXPECT_FALSE(expanding_splitter.max_train_size().has_value());
    EXPECT_FALSE(expanding_splitter.n_splits().has_value());
    EXPECT_EQ(expanding_splitter.window(), expanding);
    EXPECT_EQ(RollingOriginSplitter::sliding(3, 4, 5).max_train_size(), 5u);
    // Window names must match exactly: case and surrounding whitespace count.
    EXPECT_EQ(parse_forecast_split_window("sliding"), sliding);
    EXPECT_FALSE(parse_forecast_split_window("Sliding").has_value());
    EXPECT_FALSE(parse_forecast_split_window(" expanding").has_value());
}

// No folds gives a default BacktestResult. Each metric is averaged over the folds, so 1 and 3 give
// 2. The last metric is missing from the first fold, and the result is 2.0, the second fold's
// value.
TEST(BacktestResult, AssemblyAveragesTheFoldMetrics) {
    EXPECT_EQ(assemble_backtest_result({}), BacktestResult{});
    BacktestFoldResult first;
    first.metrics = ForecastMetricSet{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, std::nullopt};
    BacktestFoldResult second;
    second.metrics = ForecastMetricSet{3.0, 3.0, 3.0, 3.0, 3.0, 3.0, 2.0};
    const BacktestResult result = assemble_backtest_result({first, second});
    EXPECT_EQ(result.folds.size(), 2u);
    EXPECT_EQ(result.metrics, (ForecastMetricSet{2.0, 2.0, 2.0, 2.0, 2.0, 2.0, 2.0}));
}

}  // namespace
}  // namespace ferrolinde::core
