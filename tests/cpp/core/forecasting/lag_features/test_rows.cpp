/*
 * Checks training rows and single prediction rows built from lag layouts, plus the history checks
 * and per-series grouping around them. layout_of starts from a default config with lags cleared
 * and applies one edit. daily lays one series over consecutive days from 2024-01-01, and frame_of
 * wraps rows in a daily frame. One test rebuilds every training row through lag_feature_row to
 * show both paths give the same columns for a timestamp.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/forecast_fixtures.hpp"
#include "core/forecasting/lag_features/history_checks.hpp"
#include "core/forecasting/lag_features/rows.hpp"

namespace ferrolinde::core {
namespace {

using Kind = CalendarFeature::Kind;
using testing::expect_invalid_input;
using testing::row;
using testing::ts;

LagFeatureLayout layout_of(void (*edit)(LagFeatureConfig&)) {
    LagFeatureConfig config;
    config.lags.clear();
    edit(config);
    return LagFeatureLayout::build(config);
}

// Rows past the end of covariates get an empty set, so a short list leaves later rows without
// covariates.
std::vector<ForecastRow> daily(const std::string& series, const std::vector<double>& targets,
                               const std::vector<Covariates>& covariates = {}) {
    std::vector<ForecastRow> rows;
    for (std::size_t index = 0; index < targets.size(); ++index) {
        rows.push_back(row(series, ts(2024, 1, 1 + static_cast<unsigned>(index)), targets[index],
                           index < covariates.size() ? covariates[index] : Covariates{}));
    }
    return rows;
}

ForecastFrame frame_of(std::vector<ForecastRow> rows) {
    ForecastFrameMetadata metadata;
    // Missing covariates pass frame creation, so the row builders are what resolve or refuse them.
    metadata.allow_missing_covariates = true;
    return ForecastFrame::create(std::move(rows), ForecastFrequency::Daily, metadata);
}

// Lag 3 needs three earlier values, so series 1..5 gives rows only at positions 3 and 4. Position
// 3 has target 4 at 2024-01-04 and features lag 1 = 3, lag 3 = 1.
TEST(LagTrainingRows, UsablePositionsOnly) {
    const auto layout = layout_of([](auto& c) { c.lags = {1, 3}; });
    const auto rows = build_lag_training_rows(layout, frame_of(daily("a", {1, 2, 3, 4, 5})));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].features, (std::vector<double>{3, 1}));
    EXPECT_EQ(rows[0].target, 4.0);
    EXPECT_EQ(rows[0].timestamp, ts(2024, 1, 4));
    EXPECT_EQ(rows[1].features, (std::vector<double>{4, 2}));
}

// Calendar columns need no history, so all three positions yield rows; elapsed index counts from
// 0.
TEST(LagTrainingRows, CalendarOnlyStartsAtPositionZero) {
    const auto layout = layout_of([](auto& c) {
        c.calendar_features = {CalendarFeature::of(Kind::ElapsedIndex), CalendarFeature::of(Kind::DayOfWeek)};
    });
    const auto rows = build_lag_training_rows(layout, frame_of(daily("a", {5, 6, 7})));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].features, (std::vector<double>{0, 0}));  // 2024-01-01 is a Monday
    EXPECT_EQ(rows[2].features, (std::vector<double>{2, 2}));
}

TEST(LagTrainingRows, WindowedValues) {
    const auto layout = layout_of([](auto& c) {
        c.partial_rolling_mean_windows = {5};
        c.ewm_alpha_percents = {50};
    });
    const auto rows = build_lag_training_rows(layout, frame_of(daily("a", {2, 4, 8, 1})));
    ASSERT_EQ(rows.size(), 3u);  // positions 1 to 3
    EXPECT_EQ(rows[1].features, (std::vector<double>{3, 3}));        // position 2: mean of 2 and 4; EWM 2 then 3
    EXPECT_EQ(rows[2].features, (std::vector<double>{14.0 / 3, 5.5}));  // EWM 2, 3, 5.5
}

// Windows of 2 and difference lag 1 (need 2) leave only position 2. Columns follow the group order
// std, min, max, difference, trend, so min 2 and max 4 sit between the standard deviation and the
// two differences.
TEST(LagTrainingRows, StdTrendAndDifference) {
    const auto layout = layout_of([](auto& c) {
        c.rolling_std_windows = {2};
        c.rolling_trend_windows = {2};
        c.difference_lags = {1};
        c.rolling_min_windows = {2};
        c.rolling_max_windows = {2};
    });
    const auto rows = build_lag_training_rows(layout, frame_of(daily("a", {2, 4, 9})));
    ASSERT_EQ(rows.size(), 1u);
    // Population standard deviation of 2 and 4 is 1; trend and difference both give 4 − 2.
    EXPECT_EQ(rows[0].features, (std::vector<double>{1, 2, 4, 2, 2}));
}

// Row 1 lacks price and takes row 0's 5; row 2 uses its own 7. In the failing frame, row 2 cannot
// borrow from row 1, which had no price itself, so the fallback reaches back one row only.
TEST(LagTrainingRows, CovariateFallsBackToThePreviousRow) {
    const auto layout = layout_of([](auto& c) { c.covariate_features = {"price"}; });
    const auto rows =
        build_lag_training_rows(layout, frame_of(daily("a", {1, 2, 3}, {{{"price", 5.0}}, {}, {{"price", 7.0}}})));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].features, std::vector<double>{5.0});
    EXPECT_EQ(rows[2].features, std::vector<double>{7.0});
    expect_invalid_input(
        [&] { build_lag_training_rows(layout, frame_of(daily("a", {1, 2, 3}, {{{"price", 5.0}}, {}, {}}))); },
        "missing covariate price for series a");
}

// Two maximal doubles in a window of 2 sum to infinity, and that one position fails the whole
// build instead of being skipped.
TEST(LagTrainingRows, NonFiniteValueFailsTheWholeBuild) {
    const auto layout = layout_of([](auto& c) { c.rolling_mean_windows = {2}; });
    const double big = std::numeric_limits<double>::max();
    expect_invalid_input([&] { build_lag_training_rows(layout, frame_of(daily("b", {1, big, big, 1}))); },
                         "rolling mean for series b is not finite");
}

// Lags and the covariate come from the latest history rows before the target time (price 9 for
// 2024-01-04). Known covariates for the target replace the history value, and known values lacking
// the configured name are refused instead of falling back.
TEST(LagFeatureRow, PredictionPositionAndCovariateSources) {
    const auto layout = layout_of([](auto& c) {
        c.lags = {1};
        c.covariate_features = {"price"};
    });
    const auto history = daily("a", {1, 2, 3}, {{{"price", 1.0}}, {{"price", 2.0}}, {{"price", 9.0}}});
    EXPECT_EQ(lag_feature_row(layout, "a", history, ts(2024, 1, 4)), (std::vector<double>{3, 9}));
    // Rows at or after the target are ignored: position 2.
    EXPECT_EQ(lag_feature_row(layout, "a", history, ts(2024, 1, 3)), (std::vector<double>{2, 2}));
    const Covariates known{{"price", 3.0}};
    EXPECT_EQ(lag_feature_row(layout, "a", history, ts(2024, 1, 4), &known), (std::vector<double>{3, 3}));
    const Covariates without{{"other", 3.0}};
    expect_invalid_input([&] { lag_feature_row(layout, "a", history, ts(2024, 1, 4), &without); },
                         "missing covariate price for series a");
}

// Empty history and a target before every row give distinct errors. A calendar-only layout needs
// no prior rows, so a target before all history still yields day 5. Duplicate timestamps and rows
// of another series are refused.
TEST(LagFeatureRow, Refusals) {
    const auto lags = layout_of([](auto& c) { c.lags = {1}; });
    const auto calendar = layout_of([](auto& c) { c.calendar_features = {CalendarFeature::of(Kind::Day)}; });
    const auto history = daily("a", {1, 2, 3});
    expect_invalid_input([&] { lag_feature_row(lags, "a", {}, ts(2024, 1, 4)); }, "series a has no history for lag features");
    expect_invalid_input([&] { lag_feature_row(lags, "a", history, ts(2023, 12, 1)); },
                         "series a does not have enough prior history for lag features");
    EXPECT_EQ(lag_feature_row(calendar, "a", history, ts(2023, 12, 5)), std::vector<double>{5});
    auto repeated = history;
    repeated[2].timestamp = repeated[1].timestamp;
    expect_invalid_input([&] { lag_feature_row(lags, "a", repeated, ts(2024, 1, 9)); },
                         "history for series a must be strictly sorted by timestamp");
    auto mixed = history;
    mixed.push_back(row("b", ts(2024, 2, 1), 1.0));
    expect_invalid_input([&] { lag_feature_row(lags, "a", mixed, ts(2024, 1, 2)); },
                         "history for series a contains another series");
}

// Columns: day 10, price 2, promo indicators for 0 and 1, then each times day: 20, 0, 10. The
// near-1 promo value matches indicator 1; an infinite one is refused instead of matching nothing.
TEST(LagFeatureRow, IndicatorsAndInteractions) {
    const auto layout = layout_of([](auto& c) {
        c.calendar_features = {CalendarFeature::of(Kind::Day)};
        c.covariate_features = {"price"};
        c.covariate_indicator_values = {{"promo", {0.0, 1.0}}};
        c.covariate_calendar_interactions = true;
    });
    const Covariates known{{"price", 2.0}, {"promo", 1.0000000000005}};
    EXPECT_EQ(lag_feature_row(layout, "a", daily("a", {1}), ts(2024, 1, 10), &known),
              (std::vector<double>{10, 2, 0, 1, 20, 0, 10}));
    const Covariates infinite{{"price", 2.0}, {"promo", INFINITY}};
    expect_invalid_input([&] { lag_feature_row(layout, "a", daily("a", {1}), ts(2024, 1, 10), &infinite); },
                         "covariate promo for series a is not finite");
}

// Lags 1, 2 and windows of 3 leave positions 3 to 5 of six days. The 1e-12 tolerance allows the
// two paths to sum windows differently.
TEST(LagFeatureRow, MatchesTrainingRowsUpToSummation) {
    const auto layout = layout_of([](auto& c) {
        c.lags = {1, 2};
        c.rolling_mean_windows = {3};
        c.ewm_alpha_percents = {30};
        c.rolling_std_windows = {3};
    });
    const auto rows = daily("a", {3.5, 1.25, 7.0, 2.0, 9.5, 4.0});
    const auto training = build_lag_training_rows(layout, frame_of(rows));
    ASSERT_EQ(training.size(), 3u);
    for (const LagTrainingRow& one : training) {
        const auto predicted = lag_feature_row(layout, "a", rows, one.timestamp);
        ASSERT_EQ(predicted.size(), one.features.size());
        for (std::size_t column = 0; column < predicted.size(); ++column) {
            EXPECT_NEAR(predicted[column], one.features[column], 1e-12);
        }
    }
}

// With 30 days and a 28-day window, the shortest series offers 30 minus the last argument: 3 gives
// 27 and fails, 2 gives 28 and passes.
TEST(HistoryChecks, LagHistoryAndPrefixMeans) {
    LagFeatureConfig config;
    config.lags = {1, 7};
    config.rolling_mean_windows = {28};
    std::vector<ForecastRow> rows;
    for (unsigned day = 0; day < 30; ++day) rows.push_back(row("a", ts(2024, 1, 1 + day), day));
    expect_invalid_input([&] { check_lag_history("m", rows, config, 3); },
                         "m lag configuration requires at least 28 prior observations per training row, but the "
                         "shortest series can provide at most 27");
    EXPECT_NO_THROW(check_lag_history("m", rows, config, 2));
    EXPECT_TRUE(is_insufficient_history_error("series a does not have enough prior history for lag features"));
    EXPECT_FALSE(is_insufficient_history_error("rolling mean for series a is not finite"));

    // EWM prefix means hold one entry per alpha and one more than the targets: NaN before any
    // value, then 2, then 0.5·4 + 0.5·2 = 3. Empty targets still give the lone NaN.
    const std::vector<std::uint8_t> percents{50};
    const std::vector<double> targets{2, 4};
    const auto means = ewm_prefix_means(percents, targets);
    ASSERT_EQ(means.size(), 1u);
    EXPECT_TRUE(std::isnan(means[0][0]));
    EXPECT_EQ(means[0][1], 2.0);
    EXPECT_EQ(means[0][2], 3.0);
    EXPECT_EQ(ewm_prefix_means(percents, {})[0].size(), 1u);
}

// Histories come in id order as spans over the frame's rows, which hold a first, then both b rows,
// though b was given first.
TEST(HistoryBySeries, GroupsInIdOrderAsViewsIntoTheFrame) {
    const std::vector<ForecastRow> rows = {row("b", ts(2024, 1, 1), 1), row("a", ts(2024, 1, 1), 2),
                                           row("b", ts(2024, 1, 2), 3)};
    const ForecastFrame frame = ForecastFrame::from_rows(rows, ForecastFrequency::Daily);
    const SeriesHistories histories = history_by_series(frame);
    ASSERT_EQ(histories.size(), 2u);
    EXPECT_EQ(histories.begin()->first, "a");
    EXPECT_EQ(histories.at("b").size(), 2u);
    EXPECT_EQ(histories.at("b")[1].target, 3.0);
    // No copies: the views start at the frame's own rows, and a copy of the frame shares them.
    EXPECT_EQ(histories.at("a").data(), frame.rows().data());
    EXPECT_EQ(histories.at("b").data(), frame.rows().data() + 1);
    const ForecastFrame copy = frame;
    EXPECT_EQ(copy.rows().data(), frame.rows().data());
    EXPECT_EQ(copy, frame);
}

// Because copies share rows and a move copies, the moved-from frame keeps both rows. Frame
// equality compares row values, not storage.
TEST(HistoryBySeries, AFrameMovedFromStaysWhole) {
    ForecastFrame frame = ForecastFrame::from_rows({row("a", ts(2024, 1, 1), 1), row("a", ts(2024, 1, 2), 2)},
                                                   ForecastFrequency::Daily);
    const ForecastFrame taken = std::move(frame);
    EXPECT_EQ(frame.rows().size(), 2u);  // NOLINT(bugprone-use-after-move): copies share, moves copy
    EXPECT_EQ(taken, frame);
    // Equal rows in distinct frames still compare equal, different ones do not.
    EXPECT_EQ(ForecastFrame::from_rows(taken.rows(), ForecastFrequency::Daily), taken);
    std::vector<ForecastRow> changed = taken.rows();
    changed[1].target = 5.0;
    EXPECT_FALSE(ForecastFrame::from_rows(changed, ForecastFrequency::Daily) == taken);
}

}  // namespace
}  // namespace ferrolinde::core
