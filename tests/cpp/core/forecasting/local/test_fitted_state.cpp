/*
 * Tests the shared helpers behind the per-series local forecasters. These are dropping rows whose
 * target is missing, the frame checks run before a fit, building a FittedLocalState, and mapping
 * work over items in a worker pool. FittedLocalState groups rows by series and records each
 * series' last timestamp. The map test checks that errors and results keep item order whatever the
 * number of threads.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::expect_invalid_input;

// NaN marks a missing target in the doubles handed to daily_frame.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// The frame is built with both missing-value flags on, so NaN targets are accepted.
ForecastFrameMetadata allowing_missing() {
    ForecastFrameMetadata metadata;
    metadata.allow_missing_targets = true;
    metadata.allow_missing_covariates = true;
    return metadata;
}

// With no NaN target, the result compares equal to the input, metadata included, so no flag is
// touched.
TEST(DropMissingTargetRows, KeepsAFrameWithoutMissingTargetsWhole) {
    ForecastFrameMetadata metadata = allowing_missing();
    metadata.target_col = "y";
    const ForecastFrame frame = daily_frame({{"a", {1, 2}}}, metadata);
    EXPECT_EQ(drop_missing_target_rows(frame, "naive"), frame);
}

TEST(DropMissingTargetRows, DropsRowsAndMarksTheFrameIrregular) {
    // Series a loses its middle row, leaving 2 + 2 = 4 rows.
    const ForecastFrame frame = daily_frame({{"a", {1, kMissing, 3}}, {"b", {4, 5}}}, allowing_missing());
    const ForecastFrame observed = drop_missing_target_rows(frame, "naive");
    ASSERT_EQ(observed.rows().size(), 4u);
    // Series a now skips a day, so the result is flagged irregular, and no missing target remains.
    // The covariate flag is carried over unchanged.
    EXPECT_TRUE(observed.metadata().allow_irregular);
    EXPECT_FALSE(observed.metadata().allow_missing_targets);
    EXPECT_TRUE(observed.metadata().allow_missing_covariates);
    // Row 1 is the 3.0 that followed the dropped NaN in series a, so the kept rows stay in order.
    EXPECT_EQ(observed.rows()[1].target, 3.0);
}

// Series c and d both end up empty, but only c is named, so the check stops at the first empty
// series. The model name passed in starts the message.
TEST(DropMissingTargetRows, NamesTheFirstSeriesLeftEmpty) {
    const ForecastFrame frame = daily_frame(
        {{"b", {1, kMissing}}, {"c", {kMissing}}, {"d", {kMissing, kMissing}}}, allowing_missing());
    expect_invalid_input([&] { drop_missing_target_rows(frame, "window_average"); },
                         "window_average requires at least one observed target row for series c");
}

TEST(SharedFrameChecks, MissingTargetsComeBeforeTheRegularityFlag) {
    ForecastFrameMetadata both = allowing_missing();
    both.allow_irregular = true;
    // Both flags are set, and the missing-target message is the one reported.
    expect_invalid_input([&] { check_regular_observed_frame(daily_frame({{"a", {1, kMissing}}}, both), "theta"); },
                         "theta requires observed finite targets; drop missing target rows or use a model that "
                         "supports allow_missing_targets");
    ForecastFrameMetadata irregular;
    irregular.allow_irregular = true;
    // The flag is read, not the spacing: these rows are evenly spaced.
    expect_invalid_input([&] { check_regular_observed_frame(daily_frame({{"a", {1, 2, 3}}}, irregular), "arima"); },
                         "arima requires a regular ForecastFrame; use a regularized frame or a model that supports "
                         "irregular history");
    // A default frame passes, and the call returns without throwing.
    check_regular_observed_frame(daily_frame({{"a", {1, 2, 3}}}), "arima");
}

TEST(FittedLocalState, GroupsRowsAndTakesTheLastAnchorOfEachSeries) {
    // Series b is listed first, yet the map begins at "a", so histories are keyed in id order.
    const ForecastFrame frame = daily_frame({{"b", {1, 2}}, {"a", {3, 4, 5}}});
    const FittedLocalState state = FittedLocalState::create(frame, frame.rows());
    ASSERT_EQ(state.history_by_series.size(), 2u);
    EXPECT_EQ(state.history_by_series.begin()->first, "a");
    EXPECT_EQ(state.history_by_series.at("a").size(), 3u);
    // Each anchor is the timestamp of the series' last row: the third day for a and the second for
    // b.
    EXPECT_EQ(state.anchor_timestamp_by_series.at("a"), testing::ts(2024, 1, 3));
    EXPECT_EQ(state.anchor_timestamp_by_series.at("b"), testing::ts(2024, 1, 2));
    state.check_consistent();
}

// Items 11, 48, 85, … throw (item % 37 == 11). The report must always be item 11, the lowest
// index. Twenty rounds per pool size give scheduling many chances to surface a later item first.
TEST(MapInItemOrder, ReportsTheFirstFailingItemWhateverTheWorkerCount) {
    for (std::size_t threads : {1u, 2u, 8u}) {
        base::WorkerPool pool(threads);
        for (int round = 0; round < 20; ++round) {
            std::string reported;
            pool.run([&] {
                try {
                    map_in_item_order<int>(200, [](std::size_t item) -> int {
                        if (item % 37 == 11) throw std::runtime_error("item " + std::to_string(item));
                        return static_cast<int>(item);
                    });
                } catch (const std::runtime_error& error) {
                    reported = error.what();
                }
            });
            EXPECT_EQ(reported, "item 11") << threads << " threads";
        }
        // On success the results are indexed by item, so entry 49 holds 49 × 49 = 2401.
        std::vector<int> squares;
        pool.run([&] {
            squares = map_in_item_order<int>(50, [](std::size_t item) { return static_cast<int>(item * item); });
        });
        ASSERT_EQ(squares.size(), 50u);
        EXPECT_EQ(squares[49], 49 * 49);
    }
}

}  // namespace
}  // namespace ferrolinde::core
