/*
 * Checks the helpers that build one forecast record per future step, and the dispatcher that runs
 * a per-series callback across a frame. The step builders take a last timestamp, a frequency and a
 * step count, and return a shifted stamp with a mean. Dispatch first checks the horizon and the
 * fitted state, then gathers each series' records into one result. Several cases show that
 * refusals come before any work: an oversized horizon is rejected before any callback runs, and a
 * failing series' message reaches the caller unchanged.
 */
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/predict_dispatch.hpp"
#include "core/forecasting/step_predictions.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::prediction;
using testing::row;
using testing::ts;

TEST(StepPredictions, BuildOneFutureStep) {
    std::vector<double> means;
    // Level 10 with slope -2 gives 10 + (-2) × step, so steps 1 to 3 give 8, 6 and 4. Each record
    // is stamped that many days after March 1.
    for (std::uint64_t step = 1; step <= 3; ++step) {
        const ForecastPrediction p =
            trend_step_prediction("A", ts(2024, 3, 1), ForecastFrequency::Daily, step, "ets", 10.0, -2.0);
        EXPECT_EQ(p.timestamp, ts(2024, 3, 1 + static_cast<unsigned>(step)));
        EXPECT_EQ(p.horizon, step);
        means.push_back(p.mean);
    }
    EXPECT_EQ(means, (std::vector<double>{8, 6, 4}));
    // The level repeats at every step. An hourly frequency with step 2 moves the stamp to 02:00.
    EXPECT_EQ(level_step_prediction("A", ts(2024, 3, 1), ForecastFrequency::Hourly, 2, "naive", 5.0),
              prediction("A", ts(2024, 3, 1, 2), 2, "naive", 5.0));
    // The kriging builder sets the model label itself, and one weekly step adds seven days.
    EXPECT_EQ(kriging_step_prediction("A", ts(2024, 3, 1), ForecastFrequency::Weekly, 1, 7.0),
              prediction("A", ts(2024, 3, 8), 1, "kriging", 7.0));
    // A step of 2^31 is refused by the same horizon limit that bounds whole forecasts.
    testing::expect_invalid_input(
        [] { level_step_prediction("A", ts(2024, 3, 1), ForecastFrequency::Daily, 2147483648ULL, "naive", 1.0); },
        "forecast horizon is too large");

    // The callback gets the stepped stamp, the step, and the days since the second timestamp. Two
    // days after March 1 is March 3, which is 2.5 days after February 29 at noon.
    const auto piecewise = piecewise_step_prediction(
        ts(2024, 3, 1), ts(2024, 2, 29, 12), ForecastFrequency::Daily, 2,
        [](ForecastTimestamp at, std::uint64_t step, double days) { return std::make_tuple(at, step, days); });
    EXPECT_EQ(piecewise, std::make_tuple(ts(2024, 3, 3), std::uint64_t{2}, 2.5));
    // The stamps are 43199.5 seconds apart, yet the expected value is -43199 seconds over 86400,
    // so the half second is not counted. The result is negative because the second stamp is
    // earlier than the first.
    EXPECT_EQ(elapsed_days(ts(2024, 3, 2), ts(2024, 3, 1, 12, 0, 0, 500'000'000)), -43199.0 / 86400.0);
}

TEST(StepPredictions, TimestampsHistoriesEventsWeightsAndChecks) {
    // The last two arguments act as an inclusive step range: 1 to 1 yields one stamp, and 0 to 2
    // yields three.
    EXPECT_EQ(forecast_timestamps_fold(ts(2024, 3, 1), ForecastFrequency::Daily, 1, 1),
              (std::vector<ForecastTimestamp>{ts(2024, 3, 2)}));
    EXPECT_EQ(forecast_timestamps_fold(ts(2024, 3, 1), ForecastFrequency::Daily, 0, 2).size(), 3u);
    // Three daily steps from December 30 of the last representable year run past its end, so the
    // fold refuses instead of returning a shorter list.
    testing::expect_invalid_input(
        [] { forecast_timestamps_fold(ts(ForecastTimestamp::kMaxYear, 12, 30), ForecastFrequency::Daily, 1, 3); },
        "forecast timestamp overflow");

    const std::vector<ForecastRow> rows = {row("A", ts(2024, 3, 1), 1), row("A", ts(2024, 3, 2), 1),
                                           row("A", ts(2024, 3, 3), 1)};
    const std::vector<SeriesHistory> histories = {{"A", rows}, {"B", {}}};
    // An empty history is refused by its series id instead of yielding no timestamp.
    testing::expect_invalid_input([&] { last_series_timestamps(histories); }, "series B has no history");
    // With only series A, the result is the timestamp of its last row.
    EXPECT_EQ(last_series_timestamps(std::span(histories).first(1)), (std::vector<ForecastTimestamp>{ts(2024, 3, 3)}));

    struct Event {
        std::string name;
        std::int32_t lower_window;
        std::int32_t upper_window;
    };
    // A window from -1 to 1 expands to one offset per day, both ends included. The odd event,
    // whose lower bound is above its upper, adds nothing and raises no error.
    const std::vector<Event> events = {{"holiday", -1, 1}, {"odd", 2, 1}};
    EXPECT_EQ(event_window_offsets(std::span<const Event>(events)),
              (std::vector<std::pair<std::string, std::int32_t>>{{"holiday", -1}, {"holiday", 0}, {"holiday", 1}}));

    const std::vector<ForecastPrediction> means = {prediction("A", ts(2024, 3, 1), 1, "m", -0.5),
                                                   prediction("A", ts(2024, 3, 2), 2, "m", 0.0),
                                                   prediction("A", ts(2024, 3, 3), 3, "m", 3.0)};
    std::vector<double> clipped;
    // Negative candidate means are raised to zero: -0.5 becomes 0, while 0 and 3 stay as they are.
    for (const ForecastPrediction& p : auto_candidate_members(means)) clipped.push_back(p.mean);
    EXPECT_EQ(clipped, (std::vector<double>{0, 0, 3}));

    const std::vector<std::pair<std::string, double>> scores = {{"a", 1.0}, {"b", 2.0}};
    // Each weight is the squared ratio of the second argument to the score: (1 / 1)^2 = 1 for a
    // and (1 / 2)^2 = 0.25 for b.
    EXPECT_EQ(squared_score_ratio_weights(scores, 1.0),
              (std::vector<std::pair<std::string, double>>{{"a", 1.0}, {"b", 0.25}}));

    // Both parameters accept the closed upper bound of 1.
    tsb_params_check(1.0, 1.0);
    testing::expect_invalid_input([] { tsb_params_check(0.0, 0.5); }, "alpha must be in (0, 1]");
    testing::expect_invalid_input([] { tsb_params_check(0.5, 1.5); }, "beta must be in (0, 1]");
    // Alpha is NaN and beta is out of range, yet the alpha message is raised, so alpha is checked
    // first and NaN fails its range test.
    testing::expect_invalid_input([] { tsb_params_check(std::nan(""), 2.0); }, "alpha must be in (0, 1]");
}

TEST(PredictDispatch, ChecksHorizonThenFittedThenRunsEverySeries) {
    // Horizon 0 is refused before the fitted flag is checked. A third argument replaces the
    // default not-fitted message.
    testing::expect_invalid_input([] { check_predict_request(0, false); }, "forecast horizon must be positive");
    testing::expect_invalid_input([] { check_predict_request(3, false); }, "forecaster must be fitted before predict");
    testing::expect_invalid_input([] { check_predict_request(3, false, "LagPlus must be fitted"); },
                                  "LagPlus must be fitted");

    // Series B's row comes first in the input, yet the result below lists A before B, each with
    // its steps in order.
    const ForecastFrame frame = ForecastFrame::from_rows(
        {row("B", ts(2024, 3, 1), 4), row("A", ts(2024, 3, 1), 1), row("A", ts(2024, 3, 2), 2)}, ForecastFrequency::Daily);
    const std::vector<SeriesRows> series = frame.series();
    const ForecastResult result =
        predict_series_forecasts(std::span<const SeriesRows>(series), 2, [](const SeriesRows& one, std::uint64_t horizon) {
            // Each series repeats its last target. A's last row is March 2 with value 2, so its
            // steps 1 and 2 fall on March 3 and 4.
            return series_step_predictions(horizon, [&](std::uint64_t step) {
                return level_step_prediction(one.series_id, one.rows.back().timestamp, ForecastFrequency::Daily, step,
                                             "naive", one.rows.back().target);
            });
        });
    EXPECT_EQ(result.predictions(),
              (std::vector<ForecastPrediction>{prediction("A", ts(2024, 3, 3), 1, "naive", 2),
                                               prediction("A", ts(2024, 3, 4), 2, "naive", 2),
                                               prediction("B", ts(2024, 3, 2), 1, "naive", 4),
                                               prediction("B", ts(2024, 3, 3), 2, "naive", 4)}));

    std::atomic<int> calls{0};
    testing::expect_invalid_input(
        [&] {
            predict_series_forecasts(std::span<const SeriesRows>(series), 2147483648ULL,
                                     [&](const SeriesRows&, std::uint64_t) {
                                         ++calls;
                                         return std::vector<ForecastPrediction>{};
                                     });
        },
        "forecast horizon is too large");
    // No callback ran, because the horizon is refused before any series is visited.
    EXPECT_EQ(calls.load(), 0);
    testing::expect_invalid_input(
        [&] {
            predict_series_forecasts(std::span<const SeriesRows>(series), 1, [](const SeriesRows& one, std::uint64_t) {
                // An exception thrown inside one series' callback reaches the caller with its own
                // message.
                if (one.series_id == "B") throw_invalid_input("series B failed");
                return std::vector<ForecastPrediction>{prediction("A", ts(2024, 3, 3), 1, "m", 1)};
            });
        },
        "series B failed");

    // The mapper is applied to the records of the result. The first one comes back with its model
    // renamed and a mean of 2 + 1 = 3.
    const ForecastResult mapped = map_result_predictions(result, [](const ForecastPrediction& p) {
        ForecastPrediction adjusted = p;
        adjusted.model = "lag_plus";
        adjusted.mean += 1.0;
        return adjusted;
    });
    EXPECT_EQ(mapped.predictions()[0], prediction("A", ts(2024, 3, 3), 1, "lag_plus", 3));
}

}  // namespace
}  // namespace ferrolinde::core
