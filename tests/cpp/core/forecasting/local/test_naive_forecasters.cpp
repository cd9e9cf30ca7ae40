/*
 * Tests the naive family of local forecasters: last value, seasonal naive, window average and
 * seasonal window average, plus the single-step seasonal-naive candidate helper. Each test fits on
 * a small daily frame and compares forecast means, timestamps, metadata text, or the exact refusal
 * message. It also covers missing targets, irregular frames, a failed fit that keeps the old
 * state, and a window sum that overflows.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/naive_forecasters.hpp"
#include "json/json.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::expect_invalid_input;
using testing::means;
using testing::single;
using testing::ts;

// NaN marks a missing target in daily_frame values.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

ForecastFrameMetadata allowing_missing() {
    ForecastFrameMetadata metadata;
    metadata.allow_missing_targets = true;
    return metadata;
}

TEST(NaiveForecaster, RepeatsTheLastObservedValueFromTheLastGivenTimestamp) {
    NaiveForecaster model;
    model.fit(daily_frame({{"s", {1, 2, kMissing}}}, allowing_missing()));
    // The last observed value is 2 and is repeated at every horizon.
    const ForecastResult result = model.predict(3);
    EXPECT_EQ(means(result), (std::vector<double>{2, 2, 2}));
    // The forecast starts the day after the NaN row, the last given timestamp, not after the last
    // observed one.
    EXPECT_EQ(result.predictions()[0].timestamp, ts(2024, 1, 4));
    EXPECT_EQ(result.predictions()[0].horizon, 1u);
    EXPECT_EQ(result.predictions()[2].model, "naive");
    EXPECT_EQ(json::to_text(model.metadata()), R"({"model":"naive"})");
}

TEST(NaiveForecaster, WeeklyOriginsStepByWeeks) {
    NaiveForecaster model;
    // With weekly frequency, two rows end on 2024-01-08, so forecasts fall a week apart from the
    // 15th.
    model.fit(daily_frame({{"w", {5, 6}}}, {}, ForecastFrequency::Weekly));
    const ForecastResult result = model.predict(2);
    EXPECT_EQ(result.predictions()[0].timestamp, ts(2024, 1, 15));
    EXPECT_EQ(result.predictions()[1].timestamp, ts(2024, 1, 22));
}

TEST(NaiveForecaster, HorizonBeforeFittedStateAndAFailedFitKeepsTheOldState) {
    NaiveForecaster model;
    // The horizon is checked before the fitted state.
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { model.predict(3); }, "forecaster must be fitted before predict");
    model.fit(single({1, 2}));
    // An all-missing series fails the fit, and the earlier forecast of 2 survives.
    expect_invalid_input([&] { model.fit(daily_frame({{"s", {kMissing}}}, allowing_missing())); },
                         "naive requires at least one observed target row for series s");
    EXPECT_EQ(means(model.predict(1)), (std::vector<double>{2}));
}

TEST(SeasonalNaiveForecaster, RepeatsTheLastCompleteSeason) {
    SeasonalNaiveForecaster model = SeasonalNaiveForecaster::create(3);
    model.fit(single({1, 2, 3, 4, 5}));
    // The last season is 3, 4, 5, and horizon 4 wraps back to 3.
    EXPECT_EQ(means(model.predict(4)), (std::vector<double>{3, 4, 5, 3}));
    EXPECT_EQ(json::to_text(model.metadata()), R"({"model":"seasonal_naive","season_length":3})");
    expect_invalid_input([] { SeasonalNaiveForecaster::create(0); }, "season_length must be positive");
    // Both b and c are short, but only b is named, the first short series in order.
    expect_invalid_input([&] { model.fit(daily_frame({{"a", {1, 2, 3}}, {"b", {1, 2}}, {"c", {1}}})); },
                         "series b has 2 rows; seasonal_naive requires at least 3 rows for one complete requested "
                         "season");
}

TEST(WindowForecasters, AverageTheLastValuesOrTheLastSeasons) {
    WindowAverageForecaster window = WindowAverageForecaster::create(2);
    window.fit(single({1, 2, 3, 5}));
    // The last two values give (3 + 5) / 2 = 4 at every horizon.
    EXPECT_EQ(means(window.predict(3)), (std::vector<double>{4, 4, 4}));
    expect_invalid_input([&] { window.fit(single({1})); },
                         "series s has 1 rows; window_average requires at least 2 rows for the requested averaging "
                         "window");

    SeasonalWindowAverageForecaster seasonal = SeasonalWindowAverageForecaster::create(2, 2);
    seasonal.fit(single({1, 2, 3, 4}));
    // With season 2 and two windows, the phase averages are (1 + 3) / 2 = 2 and (2 + 4) / 2 = 3;
    // horizon 3 wraps to 2.
    EXPECT_EQ(means(seasonal.predict(3)), (std::vector<double>{2, 3, 2}));
    expect_invalid_input([&] { seasonal.fit(single({1, 2, 3})); },
                         "series s has 3 rows; seasonal_window_average requires at least 4 rows for the requested "
                         "number of complete seasonal windows");
    EXPECT_EQ(json::to_text(seasonal.metadata()),
              R"({"model":"seasonal_window_average","season_length":2,"window_count":2})");
    // The required row count 2^40 × 2^40 exceeds 64 bits, and fit throws a CoreError; only the
    // type is checked.
    SeasonalWindowAverageForecaster huge = SeasonalWindowAverageForecaster::create(1ULL << 40, 1ULL << 40);
    EXPECT_THROW(huge.fit(single({1, 2})), CoreError);
}

TEST(WindowForecasters, IrregularFramesAreForNaiveAndWindowOnly) {
    ForecastFrameMetadata irregular;
    irregular.allow_irregular = true;
    const ForecastFrame frame = daily_frame({{"s", {1, 2, 3}}}, irregular);
    WindowAverageForecaster window = WindowAverageForecaster::create(2);
    window.fit(frame);
    SeasonalNaiveForecaster seasonal = SeasonalNaiveForecaster::create(1);
    // Season length 1 is still refused on an irregular frame, while the window average above
    // accepted it.
    expect_invalid_input([&] { seasonal.fit(frame); },
                         "seasonal_naive requires a regular ForecastFrame; use a regularized frame or a model that "
                         "supports irregular history");
}

TEST(WindowForecasters, AnOverflowingWindowSumIsRefusedByTheResult) {
    WindowAverageForecaster window = WindowAverageForecaster::create(2);
    // The fit accepts the values, but 1.5e308 + 1.5e308 overflows to infinity, so the mean is
    // refused at predict.
    window.fit(single({1.5e308, 1.5e308}));
    expect_invalid_input([&] { window.predict(1); }, "forecast means must be finite");
}

TEST(SeasonalNaiveCandidate, PicksTheValueOneSeasonBack) {
    const std::vector<double> values = {1, 2, 3, 4, 5};
    // Season 3 on five values picks the value three back, 3. Season 7 is longer than the history,
    // and the last value, 5, comes back.
    EXPECT_EQ(seasonal_naive_candidate_forecast(values, 3), 3.0);
    EXPECT_EQ(seasonal_naive_candidate_forecast(values, 7), 5.0);
    // With both inputs bad, the empty history is reported first.
    expect_invalid_input([] { seasonal_naive_candidate_forecast({}, 0); },
                         "seasonal naive candidate requires non-empty history");
    expect_invalid_input([&] { seasonal_naive_candidate_forecast(values, 0); },
                         "seasonal naive candidate season_length must be positive");
    const std::vector<double> with_nan = {kMissing, 2};
    // Season 2 lands on the NaN and is refused, while season 1 picks the finite 2.
    expect_invalid_input([&] { seasonal_naive_candidate_forecast(with_nan, 2); },
                         "seasonal naive candidate forecast must be finite");
    EXPECT_EQ(seasonal_naive_candidate_forecast(with_nan, 1), 2.0);
}

}  // namespace
}  // namespace ferrolinde::core
