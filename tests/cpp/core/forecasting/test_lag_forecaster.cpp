/*
 * Exercises `FerrolindeLagForecaster` from construction through fit and predict. It checks the
 * order in which bad settings are refused and why too-short, missing-target or irregular frames
 * are turned down. It traces the level, delta_from_last and seasonal_delta target modes on small
 * series whose forecasts can be worked by hand. It also covers recency weights, the metadata
 * before and after fitting, a failed refit leaving the earlier fit intact, known future
 * covariates, the log-loss transform, and non-finite forecasts. A final case compares CPU and
 * WebGPU forecasts, when an adapter exists. Each case builds its own model through `lag_model` and
 * frames from the shared fixtures.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/lag_fixtures.hpp"
#include "core/forecasting/lag_forecaster.hpp"
#include "core/webgpu_opt_in.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::daily_series;
using testing::expect_invalid_input;
using testing::lags_only;
using testing::metadata_keys;
using testing::small_booster;
using testing::ts;

// Defaults to the level target, uniform weights, the CPU backend and the small booster, and
// reorders the arguments into the order `create` takes.
FerrolindeLagForecaster lag_model(LagFeatureConfig config, LagTargetMode mode = LagTargetMode::level(),
                                  SampleWeightMode weights = SampleWeightMode::uniform(), std::string backend = "cpu",
                                  BoosterConfig booster = small_booster()) {
    return FerrolindeLagForecaster::create(std::move(config), std::move(booster), mode, weights, backend);
}

// Keeps only the point forecasts, in the result's own order.
std::vector<double> means(const ForecastResult& result) {
    std::vector<double> out;
    for (const ForecastPrediction& prediction : result.predictions()) out.push_back(prediction.mean);
    return out;
}

// Every call carries several faults at once (lag 0, backend "nope", plus one bad mode), and each
// later call fixes one more. So the messages show the order of checks: target mode, then weights,
// then backend, then lags.
TEST(LagForecaster, ConstructionRefusalsInOrder) {
    expect_invalid_input([] { lag_model(lags_only({0}), LagTargetMode::seasonal_delta(0), SampleWeightMode::uniform(), "nope"); },
                         "seasonal_delta target mode requires a positive season length");
    expect_invalid_input([] { lag_model(lags_only({0}), LagTargetMode::level(), SampleWeightMode::exponential_recency(0), "nope"); },
                         "exponential recency half_life must be positive");
    expect_invalid_input([] { lag_model(lags_only({0}), LagTargetMode::level(), SampleWeightMode::uniform(), "nope"); },
                         "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
    expect_invalid_input([] { lag_model(lags_only({0})); }, "target lags must be positive");
}

TEST(LagForecaster, FitRefusals) {
    auto model = lag_model(lags_only({1, 7}));
    // A 5-row series offers at most 4 prior observations, below the largest lag of 7.
    expect_invalid_input([&] { model.fit(daily_frame({daily_series("a", 5, [](std::size_t i) { return double(i); })})); },
                         "ferrolinde_lag lag configuration requires at least 7 prior observations per training row, "
                         "but the shortest series can provide at most 4");
    // The frame may hold a NaN target under this flag, but this model still refuses one.
    ForecastFrameMetadata missing;
    missing.allow_missing_targets = true;
    expect_invalid_input(
        [&] { model.fit(daily_frame({daily_series("a", 9, [](std::size_t i) { return i == 3 ? NAN : 1.0; })}, missing)); },
        "ferrolinde_lag requires observed finite targets; drop missing target rows or use a model that supports "
        "allow_missing_targets");
    // The frame accepts irregular timestamps under this flag; the model demands a regular one.
    ForecastFrameMetadata irregular;
    irregular.allow_irregular = true;
    expect_invalid_input(
        [&] { model.fit(daily_frame({daily_series("a", 9, [](std::size_t i) { return double(i); })}, irregular)); },
        "ferrolinde_lag requires a regular ForecastFrame; use a regularized frame or a model that supports irregular "
        "history");
    // Two series of 10 and 3 rows with lags [1, 2]: available is 2, the fit proceeds.
    auto short_ok = lag_model(lags_only({1, 2}));
    EXPECT_NO_THROW(short_ok.fit(daily_frame({daily_series("a", 10, [](std::size_t i) { return double(i); }),
                                              daily_series("b", 3, [](std::size_t i) { return double(i); })})));
}

// 30 daily rows end on January 30, so step h is dated h days after that.
TEST(LagForecaster, ConstantSeriesForecastsItsConstant) {
    auto model = lag_model(lags_only({1, 2}));
    model.fit(daily_frame({daily_series("a", 30, [](std::size_t) { return 4.25; })}));
    const ForecastResult result = model.predict(5);
    ASSERT_EQ(result.predictions().size(), 5u);
    for (std::size_t step = 0; step < 5; ++step) {
        EXPECT_DOUBLE_EQ(result.predictions()[step].mean, 4.25);
        EXPECT_EQ(result.predictions()[step].timestamp,
                  advance_forecast_timestamp(ts(2024, 1, 30), ForecastFrequency::Daily, step + 1));
    }
}

TEST(LagForecaster, DeltaFromLastAddsToEachForecast) {
    // With no lags, a day-of-week feature is the only input, leaving the target mode to carry the
    // series' trend.
    LagFeatureConfig config;
    config.lags.clear();
    config.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek)};
    auto model = lag_model(config, LagTargetMode::delta_from_last());
    model.fit(daily_frame({daily_series("a", 20, [](std::size_t i) { return 0.5 * double(i); })}));
    // The first position has no earlier observation: 19 rows learn the step 0.5.
    EXPECT_EQ(model.fitted()->training_rows, 19u);
    // The last value is 9.5; each step adds the learned 0.5 to the previous forecast, giving 10.0
    // and then 10.5.
    const std::vector<double> forecasts = means(model.predict(2));
    EXPECT_DOUBLE_EQ(forecasts[0], 10.0);
    EXPECT_DOUBLE_EQ(forecasts[1], 10.5);
}

TEST(LagForecaster, SeasonalDeltaReachesBackOneSeason) {
    const double pattern[7] = {1, 5, 2, 8, 3, 9, 4};
    auto model = lag_model(lags_only({1}), LagTargetMode::seasonal_delta(7));
    // With 10 rows and season 7, only positions 7, 8 and 9 have an observation one season back to
    // difference against.
    model.fit(daily_frame({daily_series("a", 10, [&](std::size_t i) { return pattern[i % 7]; })}));
    const std::vector<double> forecasts = means(model.predict(9));
    for (std::size_t step = 1; step <= 9; ++step) {
        // Learned differences are all zero: step h repeats observation 3 + h − 1 (10 + h − 1 mod 7).
        EXPECT_DOUBLE_EQ(forecasts[step - 1], pattern[(10 + step - 1) % 7]) << step;
    }

    auto short_series = lag_model(lags_only({1}), LagTargetMode::seasonal_delta(7));
    // Series b has 3 rows, too few for any seasonal training row, yet the fit goes through on
    // series a's rows; only predict needs b's value one season back and refuses.
    short_series.fit(daily_frame({daily_series("a", 12, [&](std::size_t i) { return pattern[i % 7]; }),
                                  daily_series("b", 3, [&](std::size_t i) { return pattern[i % 7]; })}));
    expect_invalid_input([&] { short_series.predict(1); }, "series b does not have enough seasonal history");

    // With 7 rows, no position reaches back a full season of 7, so not a single training row
    // exists.
    auto too_short = lag_model(lags_only({1}), LagTargetMode::seasonal_delta(7));
    expect_invalid_input([&] { too_short.fit(daily_frame({daily_series("a", 7, [](std::size_t i) { return double(i); })})); },
                         "not enough target history to build lag training rows for the configured target mode");
}

TEST(LagForecaster, RecencyWeights) {
    const ForecastFrame frame = daily_frame({daily_series("a", 4, [](std::size_t i) { return double(i); })});
    const auto histories = history_by_series(frame);
    const LagTrainingRow third{"a", {}, 2.0, ts(2024, 1, 3)};
    const LagTrainingRow fourth{"a", {}, 3.0, ts(2024, 1, 4)};
    const std::vector<const LagTrainingRow*> rows{&third, &fourth};
    // Half-life 2: the January 4 row is the last in the history and gets raw weight 2^0 = 1; the
    // January 3 row is one step older and gets 2^(-1/2) ≈ 0.7071. Both are divided by their mean ≈
    // 0.8536.
    const std::vector<double> weights = lag_recency_weights(2, rows, histories);
    const double raw = std::exp2(-0.5);
    EXPECT_DOUBLE_EQ(weights[0], raw / ((raw + 1.0) / 2.0));
    EXPECT_DOUBLE_EQ(weights[1], 1.0 / ((raw + 1.0) / 2.0));
    EXPECT_NEAR(weights[0], 0.8284, 1e-4);
    EXPECT_NEAR(weights[1], 1.1716, 1e-4);
    // 12:30 is not a timestamp in the daily history, so the row's age cannot be found.
    const LagTrainingRow stray{"a", {}, 2.0, ts(2024, 1, 3, 12, 30)};
    const std::vector<const LagTrainingRow*> missing{&stray};
    expect_invalid_input([&] { lag_recency_weights(2, missing, histories); },
                         "missing history timestamp 2024-01-03 12:30:00 for series a");

    auto weighted = lag_model(lags_only({1}), LagTargetMode::level(), SampleWeightMode::exponential_recency(3));
    weighted.fit(testing::weekly_panel(2, 30));
    // Two series times three steps gives six predictions.
    EXPECT_EQ(weighted.predict(3).predictions().size(), 6u);
    EXPECT_EQ(weighted.metadata().find("sample_weight_mode")->as_string(), "exponential_recency_half_life_3");
}

TEST(LagForecaster, MetadataKeys) {
    auto model = lag_model(lags_only({1}), LagTargetMode::seasonal_delta(7));
    // The metadata is available before fitting, holding only the configuration keys.
    EXPECT_EQ(metadata_keys(model.metadata()),
              (std::vector<std::string>{"backend", "booster_config", "feature_names", "lag_config", "model",
                                        "sample_weight_mode", "target_mode"}));
    EXPECT_EQ(model.metadata().find("target_mode")->as_string(), "seasonal_delta_7");
    model.fit(testing::weekly_panel(3, 20));
    const json::Value fitted = model.metadata();
    // Fitting adds the fitted model's own metadata, the series count and the training row count.
    EXPECT_EQ(metadata_keys(fitted), (std::vector<std::string>{"backend", "booster_config", "feature_names",
                                                               "lag_config", "model", "native_model_metadata",
                                                               "sample_weight_mode", "series_count", "target_mode",
                                                               "training_rows"}));
    // Lags [1] give 19 rows per series; seasonal delta 7 keeps 13 of them.
    EXPECT_EQ(fitted.find("training_rows")->as_unsigned(), 39u);
    EXPECT_EQ(fitted.find("series_count")->as_unsigned(), 3u);
    EXPECT_EQ(fitted.find("native_model_metadata")->find("library_name")->as_string(), "ferrolinde-core");
    EXPECT_EQ(fitted.find("backend")->find("selected")->as_string(), "cpu");
}

TEST(LagForecaster, PredictChecksAndFailedRefitKeepsTheModel) {
    auto model = lag_model(lags_only({1, 7}));
    // The horizon is checked before the fitted state, so an unfitted model still reports the zero
    // horizon.
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { model.predict(3); }, "forecaster must be fitted before predict");
    model.fit(testing::weekly_panel(2, 40));
    const ForecastResult before = model.predict(4);
    expect_invalid_input([&] { model.fit(daily_frame({daily_series("a", 5, [](std::size_t i) { return double(i); })})); },
                         "ferrolinde_lag lag configuration requires at least 7 prior observations per training row, "
                         "but the shortest series can provide at most 4");
    // The refused refit leaves the earlier fit in place, so the same forecasts come back.
    EXPECT_EQ(model.predict(4), before);
    // Timestamps count from each series' origin; predictions come ordered by series, timestamp, horizon.
    EXPECT_EQ(before.predictions()[0].series_id, "s0");
    // 40 daily rows from January 1 end on February 9, so horizon 1 is February 10. Entries 0 to 3
    // are s0's horizons 1 to 4, and entry 4 starts s1.
    EXPECT_EQ(before.predictions()[0].timestamp, ts(2024, 2, 10));
    EXPECT_EQ(before.predictions()[3].timestamp, ts(2024, 2, 13));
    EXPECT_EQ(before.predictions()[3].horizon, 4u);
    EXPECT_EQ(before.predictions()[3].model, "ferrolinde_lag");
    EXPECT_EQ(before.predictions()[4].series_id, "s1");
}

TEST(LagForecaster, KnownFutureCovariates) {
    LagFeatureConfig config;
    config.lags.clear();
    config.covariate_features = {"price"};
    std::vector<ForecastRow> rows;
    // The target is exactly 10 × price, with price cycling through 0 to 4.
    for (std::size_t index = 0; index < 60; ++index) {
        const double price = static_cast<double>(index % 5);
        rows.push_back(testing::row("a", advance_forecast_timestamp(ts(2024, 1, 1), ForecastFrequency::Daily, index),
                                    10.0 * price, {{"price", price}}));
    }
    // The last observed price is 4 (index 59).
    auto model = lag_model(config, LagTargetMode::level(), SampleWeightMode::uniform(), "cpu", small_booster(60));
    model.fit(daily_frame({rows}));
    const std::vector<double> plain = means(model.predict(2));
    // Without known values the last price, 4, is carried into both steps, so they match.
    EXPECT_DOUBLE_EQ(plain[0], plain[1]);
    KnownFutureCovariates known;
    // 60 days from January 1, 2024 end on February 29, so March 1 is step 1.
    known[{"a", ts(2024, 3, 1)}] = Covariates{{"price", 1.0}};
    const std::vector<double> informed = means(model.predict_with_known_future(2, known));
    // Step 1 uses the known price; step 2 has no entry and copies the appended row's price.
    EXPECT_DOUBLE_EQ(informed[0], informed[1]);
    EXPECT_NEAR(informed[0], 10.0, 1.0);
    EXPECT_NEAR(plain[0], 40.0, 1.0);
}

TEST(LagForecaster, Expm1TransformAndNonFiniteForecasts) {
    // The log loss fits on a transformed scale; forecasts are mapped back, so a constant 6 comes
    // back as 6 to within 1e-9.
    BoosterConfig booster = small_booster();
    booster.loss = LogL2LossConfig{1.0};
    auto model = lag_model(lags_only({1}), LagTargetMode::level(), SampleWeightMode::uniform(), "cpu", booster);
    model.fit(daily_frame({daily_series("a", 30, [](std::size_t) { return 6.0; })}));
    EXPECT_NEAR(model.predict(1).predictions()[0].mean, 6.0, 1e-9);

    // One training row learning the step 1e308 from a last value of 1e308: the forecast overflows.
    auto overflowing = lag_model(lags_only({1}), LagTargetMode::delta_from_last());
    // Rows dated January 1 and 2 leave one training row; the first step, dated January 3, is
    // already 1e308 + 1e308, which is infinite, so the refusal names that date.
    overflowing.fit(daily_frame({daily_series("a", 2, [](std::size_t i) { return i == 0 ? 0.0 : 1e308; })}));
    expect_invalid_input([&] { overflowing.predict(2); },
                         "ferrolinde_lag produced a non-finite forecast for series a at 2024-01-03 00:00:00");
}

TEST(LagForecaster, CpuAndAcceleratedSchedulesAgree) {
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    LagFeatureConfig config = lags_only({1, 7});
    config.rolling_mean_windows = {7};
    config.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek)};
    // 300 series × (60 trees + 1) passes the accelerated sum's threshold of 16384.
    auto cpu = lag_model(config, LagTargetMode::level(), SampleWeightMode::uniform(), "cpu", small_booster(60));
    auto gpu = lag_model(config, LagTargetMode::delta_from_last(), SampleWeightMode::uniform(), "webgpu", small_booster(60));
    auto cpu_delta = lag_model(config, LagTargetMode::delta_from_last(), SampleWeightMode::uniform(), "cpu", small_booster(60));
    const ForecastFrame frame = testing::weekly_panel(300, 40);
    cpu.fit(frame);
    gpu.fit(frame);
    cpu_delta.fit(frame);
    // The GPU model uses delta_from_last, so its forecasts are compared with the CPU model of the
    // same target mode. The level-mode CPU model is only checked to produce as many predictions.
    const ForecastResult a = cpu_delta.predict(6);
    const ForecastResult b = gpu.predict(6);
    testing::expect_same_keys_and_close_means(a, b);
    EXPECT_EQ(cpu.predict(6).predictions().size(), a.predictions().size());
}

}  // namespace
}  // namespace ferrolinde::core
