/*
 * Tests the Kalman-filter forecasters: the local-linear-trend KalmanForecaster and the
 * LocalLevelKalmanForecaster. It also tests their auto variants, which score every grid
 * combination of variances on held-out rows, pick the lowest mean negative log-likelihood and
 * refit on all rows. Forecasts are checked exactly against the filter's final state computed
 * directly. Refusals are checked by exact message and by the state they leave behind. Auto
 * selection is checked against a score recomputed by hand, the tie-break order, the held-out
 * window rules, and equal results across worker counts.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/auto_kalman_forecasters.hpp"
#include "core/forecasting/local/kalman_forecasters.hpp"
#include "json/json.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::expect_invalid_input;
using testing::fit_predict_on;
using testing::means;
using testing::synthetic_panel;
using testing::ts;

TEST(KalmanForecasters, ForecastTheFinalFilteredState) {
    // Series b comes first in the frame, but predictions start with a, so output is in series-id
    // order: three horizons × two series = 6.
    const ForecastFrame frame = daily_frame({{"b", {5, 4, 6, 5, 7}}, {"a", {1, 2, 4, 5, 7, 8}}});
    KalmanForecaster trend = KalmanForecaster::create(0.05, 0.005, 1.0);
    trend.fit(frame);
    const ForecastResult result = trend.predict(3);
    // The expected values come from running the filter directly on a's targets with the
    // forecaster's own config.
    const LocalLinearTrendKalmanOutput a = kalman_smooth(std::vector<double>{1, 2, 4, 5, 7, 8}, trend.config());
    ASSERT_EQ(result.predictions().size(), 6u);
    for (std::uint64_t h = 1; h <= 3; ++h) {
        const ForecastPrediction& p = result.predictions()[h - 1];
        EXPECT_EQ(p.series_id, "a");
        EXPECT_EQ(p.horizon, h);
        EXPECT_EQ(p.model, "kalman");
        // Exact equality, so predict uses level + h × trend on the final filtered state and
        // nothing else.
        EXPECT_EQ(p.mean, a.final_state.level + static_cast<double>(h) * a.final_state.trend);
    }
    // Series a has six rows ending on the 6th, so its horizon 1 is the 7th. Series b ends on the
    // 5th, so its first forecast, at index 3, is the 6th.
    EXPECT_EQ(result.predictions()[0].timestamp, ts(2024, 1, 7));
    EXPECT_EQ(result.predictions()[3].timestamp, ts(2024, 1, 6));

    LocalLevelKalmanForecaster level = LocalLevelKalmanForecaster::create(0.05, 1.0);
    level.fit(daily_frame({{"a", {1, 2, 4}}, {"single", {9}}}));
    const LocalLevelKalmanOutput one = local_level_kalman_smooth(std::vector<double>{1, 2, 4}, 0.05, 1.0);
    // The local-level forecast is flat at the final level. The one-row series forecasts its only
    // value, 9, where the trend model would refuse a one-row series.
    EXPECT_EQ(means(level.predict(2)), (std::vector<double>{one.final_state.level, one.final_state.level, 9, 9}));
    EXPECT_EQ(level.predict(1).predictions()[0].model, "local_level_kalman");

    // Metadata keys are written in sorted order, model name included.
    EXPECT_EQ(json::to_text(trend.metadata()),
              R"({"level_process_variance":0.05,"model":"kalman","observation_variance":1.0,)"
              R"("trend_process_variance":0.005})");
    EXPECT_EQ(json::to_text(level.metadata()),
              R"({"level_process_variance":0.05,"model":"local_level_kalman","observation_variance":1.0})");
}

TEST(KalmanForecasters, RefusalsKeepTheEarlierState) {
    // Both the level and trend variances are bad, but only the level one is reported, so it is
    // checked first.
    expect_invalid_input([] { KalmanForecaster::create(0.0, -1.0, 1.0); },
                         "level_process_variance must be positive and finite");
    expect_invalid_input([] { LocalLevelKalmanForecaster::create(1.0, std::numeric_limits<double>::infinity()); },
                         "observation_variance must be positive and finite");
    KalmanForecaster model = KalmanForecaster::create(0.05, 0.005, 1.0);
    // On an unfitted model the horizon is checked before the fitted state.
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { model.predict(1); }, "forecaster must be fitted before predict");
    model.fit(daily_frame({{"a", {1, 2, 3}}, {"b", {3, 2, 1}}}));
    const ForecastResult before = model.predict(2);
    // Both this fit and the irregular one below fail, and predict still equals the earlier result,
    // so a failed fit leaves the fitted state untouched.
    expect_invalid_input([&] { model.fit(daily_frame({{"a", {1, 2, 3}}, {"b", {4}}})); },
                         "series b requires at least two rows for local-linear kalman forecasting");
    ForecastFrameMetadata irregular;
    irregular.allow_irregular = true;
    expect_invalid_input([&] { model.fit(daily_frame({{"a", {1, 2, 3}}}, irregular)); },
                         "kalman requires a regular ForecastFrame; use a regularized frame or a model that supports "
                         "irregular history");
    EXPECT_EQ(model.predict(2), before);
    // A refit on fewer series forgets the others.
    model.fit(daily_frame({{"b", {1, 2}}}));
    EXPECT_EQ(model.predict(1).predictions().size(), 1u);
    // A 2^40-step horizon is refused even on a fitted model.
    expect_invalid_input([&] { model.predict(std::uint64_t{1} << 40); }, "forecast horizon is too large");
}

TEST(KalmanForecasters, SeriesFailuresCarryTheSeriesId) {
    // A variance so large that the innovation variance overflows: the filter's failure, prefixed.
    LocalLevelKalmanForecaster model = LocalLevelKalmanForecaster::create(1e308, 1e308);
    // The filter's own message is kept whole, after the series id and the error kind.
    expect_invalid_input([&] { model.fit(daily_frame({{"x", {1, 2}}})); },
                         "x: invalid input: local level kalman innovation variance is not positive");
}

TEST(AutoKalman, HeldOutRowsPerSeries) {
    // Without a given window the held-out count follows the row count: 30 rows give 6, 100 give
    // 12, 4 give 1. A series of exactly the training minimum gives 0.
    EXPECT_EQ(validate_validation_window("s", 30, 2, std::nullopt, "auto_kalman"), 6u);
    EXPECT_EQ(validate_validation_window("s", 100, 2, std::nullopt, "auto_kalman"), 12u);
    EXPECT_EQ(validate_validation_window("s", 4, 2, std::nullopt, "auto_kalman"), 1u);
    EXPECT_EQ(validate_validation_window("s", 2, 2, std::nullopt, "auto_kalman"), 0u);
    EXPECT_EQ(validate_validation_window("s", 1, 1, std::nullopt, "auto_local_level_kalman"), 0u);
    // A given window may be at most the rows minus the training minimum: 10 − 2 = 8.
    EXPECT_EQ(validate_validation_window("s", 10, 2, 8, "auto_kalman"), 8u);
    expect_invalid_input([] { validate_validation_window("s", 10, 2, 9, "auto_kalman"); },
                         "series s has 10 rows, so auto_kalman validation_window must be <= 8; got 9");
    // A given window needs at least the training minimum plus one row, here 2 + 1 = 3.
    expect_invalid_input([] { validate_validation_window("s", 2, 2, 1, "auto_kalman"); },
                         "series s has 2 rows; auto_kalman requires at least 3 rows for 2 training observations and "
                         "a real holdout");
    // Without a window, one row at minimum 1 gives 0, but zero rows fall below the minimum and are
    // refused.
    expect_invalid_input([] { validate_validation_window("s", 0, 1, std::nullopt, "auto_local_level_kalman"); },
                         "series s has 0 rows; auto_local_level_kalman requires at least 2 rows for 1 training "
                         "observations and a real holdout");
}

TEST(AutoKalman, ScoresEveryCandidateAndRefitsTheWinnerOnAllRows) {
    // Three series of 40 rows. The grid is 3 level × 2 observation values = 6 candidates, at index
    // level_index × 2 + observation_index.
    const ForecastFrame frame = synthetic_panel(3, 40);
    AutoLocalLevelKalmanForecaster model = AutoLocalLevelKalmanForecaster::create({0.01, 0.5, 0.01}, {0.1, 2.0}, 4);
    model.fit(frame);
    const auto& scores = model.validation_scores();
    ASSERT_EQ(scores.size(), 6u);
    // Level-major order, repeats kept.
    EXPECT_EQ(scores[1].level_process_variance, 0.01);
    EXPECT_EQ(scores[1].observation_variance, 2.0);
    EXPECT_EQ(scores[2].level_process_variance, 0.5);
    // Candidate 4 repeats level 0.01 with observation 0.1, the same pair as candidate 0, so its
    // score is identical.
    EXPECT_EQ(scores[4].mean_neg_log_likelihood, scores[0].mean_neg_log_likelihood);

    // The score of one candidate recomputed by hand: 4 held-out rows per series, pooled.
    double squared = 0.0, nll = 0.0;
    for (const SeriesRows& series : frame.series()) {
        std::vector<double> y;
        for (const ForecastRow& row : series.rows) y.push_back(row.target);
        const std::vector<double> training(y.begin(), y.end() - 4);
        const LocalLevelKalmanOutput out = local_level_kalman_smooth(training, 0.5, 0.1);
        for (std::size_t k = 1; k <= 4; ++k) {
            const double v = (k * 0.5 + out.final_state.variance) + 0.1;
            const double e = y[y.size() - 4 + k - 1] - out.final_state.level;
            squared += e * e;
            nll += 0.5 * (e * e / v + std::log(v) + 1.8378770664093453);
        }
    }
    // The pooled mean over 3 series × 4 held-out rows is divided by 12.
    EXPECT_NEAR(scores[2].mse, squared / 12.0, 1e-12);
    EXPECT_NEAR(scores[2].mean_neg_log_likelihood, nll / 12.0, 1e-12);

    std::size_t best = 0;
    // A strict < keeps the earliest index among equal scores.
    for (std::size_t index = 1; index < scores.size(); ++index) {
        if (scores[index].mean_neg_log_likelihood < scores[best].mean_neg_log_likelihood) best = index;
    }
    ASSERT_TRUE(model.selected_params().has_value());
    EXPECT_EQ(model.selected_params()->level_process_variance, scores[best].level_process_variance);
    EXPECT_EQ(model.selected_params()->observation_variance, scores[best].observation_variance);
    // The auto model's forecast must equal a plain local-level model refitted on every row with
    // the winning pair and labelled with the auto name.
    LocalLevelKalmanForecaster refit =
        LocalLevelKalmanForecaster::create(scores[best].level_process_variance, scores[best].observation_variance);
    refit.fit(frame);
    const ForecastResult expected = refit.predict_as(5, "auto_local_level_kalman");
    EXPECT_EQ(model.predict(5), expected);
    // The forecast starts one step after the last row, not after the training part.
    EXPECT_EQ(expected.predictions()[0].timestamp, ts(2024, 2, 10));
}

TEST(AutoKalman, EqualScoresGoToTheSmallerVariancesThenTheFirstRow) {
    // One series of two rows and no window: scored in-sample (count 1). Candidates with equal
    // level variance and equal scores order by the next key.
    AutoKalmanForecaster model = AutoKalmanForecaster::create({0.1, 0.1}, {0.01}, {1.0}, std::nullopt);
    // Two rows at the training minimum of 2 give no held-out rows, which is the in-sample case.
    model.fit(daily_frame({{"s", {1, 2}}}));
    ASSERT_EQ(model.validation_scores().size(), 2u);
    EXPECT_EQ(model.validation_scores()[0].mse, 1.0);
    EXPECT_EQ(model.validation_scores()[0].mse, model.validation_scores()[1].mse);
    EXPECT_EQ(model.predict(1).predictions()[0].model, "auto_kalman");
    const std::string metadata = json::to_text(model.metadata());
    // rfind(…, 0) == 0 checks that the metadata text begins with this prefix: selected parameters
    // first, then the score list.
    EXPECT_EQ(metadata.rfind(R"({"model":"auto_kalman","selected_params":{"level_process_variance":0.1,)"
                             R"("observation_variance":1.0,"trend_process_variance":0.01},"validation_scores":[{)"
                             R"("level_process_variance":0.1,"mean_neg_log_likelihood":)",
                             0),
              0u)
        << metadata;
    // A window left unset is written as null at the end of the record.
    EXPECT_NE(metadata.find(R"(,"validation_window":null})"), std::string::npos);
}

TEST(AutoKalman, ConstructionAndFitRefusals) {
    using V = std::vector<double>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    expect_invalid_input([] { AutoKalmanForecaster::create(V{0.1}, V{0.1}, V{}, std::nullopt); },
                         "auto_kalman observation_variance_grid must not be empty");
    // Trend and observation grids are empty and the window is 0, yet the NaN in the level grid is
    // reported, so level values are checked first.
    expect_invalid_input([&] { AutoKalmanForecaster::create(V{0.1, nan}, V{}, V{}, 0); },
                         "auto_kalman level_process_variance_grid values must be positive finite numbers");
    expect_invalid_input([] { AutoKalmanForecaster::create(V{0.1}, V{0.1}, V{0.1}, 0); },
                         "auto_kalman validation_window must be positive when provided");
    // The observation value is reported before the zero window, and the message prefix reads
    // auto_kalman here as well.
    expect_invalid_input([] { AutoLocalLevelKalmanForecaster::create(V{0.1}, V{-1.0}, 0); },
                         "auto_kalman observation_variance_grid values must be positive finite numbers");
    expect_invalid_input([] { AutoLocalLevelKalmanForecaster::create(V{0.1}, V{0.1}, 0); },
                         "auto_local_level_kalman validation_window must be positive when provided");
    // Before a fit, selected_params is null and the score list is empty.
    EXPECT_EQ(json::to_text(AutoLocalLevelKalmanForecaster::create(V{0.1}, V{0.1}, 1).metadata()),
              R"({"model":"auto_local_level_kalman","selected_params":null,"validation_scores":[],)"
              R"("validation_window":1})");

    AutoKalmanForecaster model = AutoKalmanForecaster::default_auto_kalman();
    // Unlike KalmanForecaster above, the unfitted auto model reports the missing fit before the
    // zero horizon; after the fit below it reports the horizon.
    expect_invalid_input([&] { model.predict(0); }, "forecaster must be fitted before predict");
    // A one-row series fails in the filter, reported with its id.
    expect_invalid_input([&] { model.fit(daily_frame({{"a", {1, 2, 3}}, {"b", {4}}})); },
                         "b: invalid input: local linear kalman filter requires at least two observations");
    // A window of 1 with two training rows needs three rows, and series a has two.
    AutoKalmanForecaster windowed = AutoKalmanForecaster::create(V{0.1}, V{0.1}, V{0.1}, 1);
    expect_invalid_input([&] { windowed.fit(daily_frame({{"a", {1, 2}}})); },
                         "series a has 2 rows; auto_kalman requires at least 3 rows for 2 training observations and a "
                         "real holdout");
    AutoKalmanForecaster wide = AutoKalmanForecaster::create(V{0.1}, V{0.1}, V{0.1}, 3);
    // Series a's six rows allow a window up to 4, while series b's four rows cap it at 2.
    expect_invalid_input([&] { wide.fit(daily_frame({{"a", {1, 2, 3, 4, 5, 6}}, {"b", {1, 2, 3, 4}}})); },
                         "series b has 4 rows, so auto_kalman validation_window must be <= 2; got 3");
    model.fit(daily_frame({{"a", {1, 2, 3, 5}}}));
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
}

TEST(AutoKalman, OneRowSeriesAddNothingToTheLocalLevelScore) {
    AutoLocalLevelKalmanForecaster model = AutoLocalLevelKalmanForecaster::default_auto_local_level_kalman();
    // Only one-row series: no held-out observation anywhere.
    expect_invalid_input([&] { model.fit(daily_frame({{"a", {1}}, {"b", {2}}})); },
                         "auto_local_level_kalman validation requires at least one held-out observation");
    // Beside a longer series the one-row series is skipped by the score and still fitted.
    const ForecastFrame frame = daily_frame({{"a", {1, 2, 3, 2, 4, 3}}, {"b", {7}}});
    // Series b's single row is fitted and forecasts its only value, 7, the last prediction since b
    // follows a in id order.
    model.fit(frame);
    AutoLocalLevelKalmanForecaster alone = AutoLocalLevelKalmanForecaster::default_auto_local_level_kalman();
    alone.fit(daily_frame({{"a", {1, 2, 3, 2, 4, 3}}}));
    // The default grid gives 16 candidates, and each score equals the score from series a alone.
    ASSERT_EQ(model.validation_scores().size(), 16u);
    for (std::size_t index = 0; index < 16; ++index) {
        EXPECT_EQ(model.validation_scores()[index].mse, alone.validation_scores()[index].mse);
    }
    EXPECT_EQ(model.predict(1).predictions().back().mean, 7.0);
}

TEST(AutoKalman, ResultsDoNotDependOnTheWorkerCount) {
    const ForecastFrame frame = synthetic_panel(12, 30);
    const AutoKalmanForecaster prototype = AutoKalmanForecaster::default_auto_kalman();
    // The same frame and prototype with horizon 4 must give equal results on one worker and on
    // four.
    EXPECT_EQ(fit_predict_on(1, prototype, frame, 4), fit_predict_on(4, prototype, frame, 4));
}

}  // namespace
}  // namespace ferrolinde::core
