/*
 * Tests the direct multi-horizon forecaster, which fits one model per horizon on lag-feature rows,
 * together with the row builders and the horizon trainer beneath it. The tests pin the order of
 * fit-time checks and the count of training rows per horizon. They also show how the stored fit
 * horizon is used by fit, clone and predict, and what targets the direct and residual row builders
 * yield. A final test checks that the cpu and WebGPU backends give the same prediction keys.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/direct_forecaster.hpp"
#include "core/forecasting/horizon_training.hpp"
#include "core/forecasting/lag_fixtures.hpp"
#include "core/forecasting/multi_horizon_rows.hpp"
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
using testing::weekly_panel;

// Builds a forecaster with the shared small booster; it defaults to a single lag of 1 on the cpu
// backend.
FerrolindeDirectForecaster direct(LagFeatureConfig config = lags_only({1}), std::string backend = "cpu") {
    return FerrolindeDirectForecaster::create(std::move(config), small_booster(), backend);
}

TEST(DirectForecaster, FitChecksInOrder) {
    auto model = direct();
    ForecastFrameMetadata missing;
    missing.allow_missing_targets = true;
    missing.allow_irregular = true;
    // Both allow flags are set and one target is NaN; the missing-target refusal comes before the
    // regularity one.
    expect_invalid_input(
        [&] { model.fit(daily_frame({daily_series("a", 9, [](std::size_t i) { return i == 3 ? NAN : 1.0; })}, missing), 0); },
        "ferrolinde_direct requires observed finite targets; drop missing target rows or use a model that supports "
        "allow_missing_targets");
    ForecastFrameMetadata irregular;
    irregular.allow_irregular = true;
    // The series is regular with finite targets, yet setting allow_irregular alone is enough to be
    // refused.
    expect_invalid_input([&] { model.fit(daily_frame({daily_series("a", 9, [](std::size_t) { return 1.0; })}, irregular), 0); },
                         "ferrolinde_direct requires a regular ForecastFrame; use a regularized frame or a model that "
                         "supports irregular history");
    expect_invalid_input([&] { model.fit(weekly_panel(1, 20), 0); }, "forecast horizon must be positive");

    // A 28-wide rolling mean needs 28 observations up to each origin. With 30 rows and horizon 3,
    // the latest origin leaves 30 − 3 = 27, so horizon 3 fails, while horizon 2 leaves 28 and
    // fits.
    LagFeatureConfig config = lags_only({1, 7});
    config.rolling_mean_windows = {28};
    auto long_lags = direct(config);
    expect_invalid_input([&] { long_lags.fit(weekly_panel(2, 30), 3); },
                         "ferrolinde_direct lag configuration requires at least 28 prior observations per training "
                         "row, but the shortest series can provide at most 27");
    EXPECT_NO_THROW(long_lags.fit(weekly_panel(2, 30), 2));
    // Per series, horizon 1 has two usable origins and horizon 2 has one; each count is multiplied
    // by the two series.
    EXPECT_EQ(long_lags.fitted()->training_rows_by_horizon, (std::vector<std::uint64_t>{2 * 2, 2 * 1}));

    // Backend names and lag values are checked when the forecaster is created, not at fit.
    expect_invalid_input([] { direct(lags_only({1}), "nope"); },
                         "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
    expect_invalid_input([] { direct(lags_only({0})); }, "target lags must be positive");
}

TEST(DirectForecaster, HorizonsAndPredictions) {
    auto model = direct(lags_only({1, 2}));
    const json::Value unfitted = model.metadata();
    // Before fit, the metadata has exactly these six keys in name order.
    EXPECT_EQ(metadata_keys(unfitted),
              (std::vector<std::string>{"backend", "booster_config", "feature_names", "lag_config", "model", "strategy"}));
    EXPECT_EQ(unfitted.find("strategy")->as_string(), "direct");
    // A zero horizon is refused before the fitted-state check.
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { model.predict(1); }, "forecaster must be fitted before predict");

    const ForecastFrame frame = weekly_panel(3, 25);
    model.fit(frame, 5);
    // Origins o with o + h < 25 whose prefix holds two rows: 24 − h per series.
    EXPECT_EQ(model.fitted()->training_rows_by_horizon, (std::vector<std::uint64_t>{69, 66, 63, 60, 57}));
    const ForecastResult three = model.predict(3);
    // Three series times three steps gives nine predictions. They are grouped by series, so the
    // first three are s0 at horizons 1 to 3, each dated by advancing 2024-01-25 daily by its
    // horizon.
    ASSERT_EQ(three.predictions().size(), 9u);
    for (std::size_t step = 0; step < 3; ++step) {
        EXPECT_EQ(three.predictions()[step].series_id, "s0");
        EXPECT_EQ(three.predictions()[step].horizon, step + 1);
        EXPECT_EQ(three.predictions()[step].timestamp, advance_forecast_timestamp(ts(2024, 1, 25), ForecastFrequency::Daily, step + 1));
        EXPECT_EQ(three.predictions()[step].model, "ferrolinde_direct");
    }
    const json::Value fitted = model.metadata();
    EXPECT_EQ(fitted.find("fitted_horizon")->as_unsigned(), 5u);
    EXPECT_EQ(fitted.find("training_rows_by_horizon")->as_array().size(), 5u);
    // A horizon beyond the fitted one is refused rather than extended.
    expect_invalid_input([&] { model.predict(6); }, "direct forecaster was fitted for 5 horizons but 6 were requested");
}

TEST(DirectForecaster, FitHorizonLivesInTheModel) {
    auto model = direct();
    // A freshly created model stores horizon 1. Fit through the base Forecaster interface uses
    // that stored value, so predicting two steps is refused.
    EXPECT_EQ(model.fit_horizon(), 1u);
    Forecaster& as_forecaster = model;
    as_forecaster.fit(weekly_panel(2, 20));
    expect_invalid_input([&] { model.predict(2); }, "direct forecaster was fitted for 1 horizons but 2 were requested");

    // refit_horizon replaces the stored horizon and clone carries it over. The copy's plain fit
    // therefore trains four horizons: 2 series × 4 = 8 predictions.
    model.refit_horizon(weekly_panel(2, 20), 4);
    EXPECT_EQ(model.fit_horizon(), 4u);
    const std::unique_ptr<Forecaster> copy = model.clone();
    copy->fit(weekly_panel(2, 30));
    EXPECT_EQ(copy->predict(4).predictions().size(), 8u);
    // A refused refit leaves both the stored horizon and the earlier fit in place.
    expect_invalid_input([&] { model.refit_horizon(weekly_panel(2, 20), 0); }, "forecast horizon must be positive");
    EXPECT_EQ(model.fit_horizon(), 4u);
    EXPECT_EQ(model.predict(4).predictions().size(), 8u);
    expect_invalid_input([] { FerrolindeDirectForecaster::create(lags_only({1}), small_booster(), "cpu", 0); },
                         "fit_horizon must be positive");
}

TEST(DirectForecaster, ConstantSeriesForecastsItsConstant) {
    auto model = direct(lags_only({1, 3}));
    // With lags 1 and 3 on a constant series, each of the four predictions must equal −2.5 within
    // double tolerance.
    model.fit(daily_frame({daily_series("a", 20, [](std::size_t) { return -2.5; })}), 4);
    const ForecastResult result = model.predict(4);
    ASSERT_EQ(result.predictions().size(), 4u);
    for (const ForecastPrediction& prediction : result.predictions()) EXPECT_DOUBLE_EQ(prediction.mean, -2.5);
}

TEST(DirectTrainingRows, OriginsTargetsAndRefusals) {
    const LagFeatureLayout layout = LagFeatureLayout::build(lags_only({2}));
    // Values are i·i, that is 0, 1, 4, 9, 16.
    const ForecastFrame frame = daily_frame({daily_series("a", 5, [](std::size_t i) { return double(i * i); })});
    const DirectTrainingRows rows = build_direct_training_rows(frame, layout, 2);
    // Origins 1 and 2 (origin 0 lacks two prior rows; origin 3 has no row two steps on).
    ASSERT_EQ(rows.y, (std::vector<double>{9, 16}));
    // The lag-2 feature at origin o is the value at o − 1: 0 at origin 1 and 1 at origin 2.
    EXPECT_EQ(rows.x.row(0)[0], 0.0);
    EXPECT_EQ(rows.x.row(1)[0], 1.0);
    EXPECT_EQ(rows.x.feature_schema()->names, std::vector<std::string>{"target_lag_2"});
    // Horizon 4 leaves no origin with both a lag and a target, so the build is refused.
    expect_invalid_input([&] { build_direct_training_rows(frame, layout, 4); },
                         "not enough history to build direct forecast training rows");

    // The baseline is indexed by origin and subtracted from the target: 9 − 1.5 and 16 − 2.0.
    const std::vector<std::optional<double>> baseline = {std::nullopt, 1.5, 2.0};
    const DirectTrainingRows residual = build_residual_training_rows(frame, layout, 2, baseline);
    ASSERT_EQ(residual.y, (std::vector<double>{9 - 1.5, 16 - 2.0}));
    // A baseline too short to reach origin 2 drops that row, leaving only 9 − 1.5 = 7.5.
    const std::vector<std::optional<double>> short_baseline = {std::nullopt, 1.5};
    EXPECT_EQ(build_residual_training_rows(frame, layout, 2, short_baseline).y, std::vector<double>{7.5});

    const LagFeatureLayout bad = LagFeatureLayout::build(lags_only({1}));
    // A layout with no lags but one required covariate fails, because these rows carry no price
    // column.
    LagFeatureConfig covariates;
    covariates.lags.clear();
    covariates.covariate_features = {"price"};
    expect_invalid_input([&] { build_direct_training_rows(frame, LagFeatureLayout::build(covariates), 1); },
                         "missing covariate price for series a");
    // Lag 1 at horizon 1 uses origins 0 to 3, giving four rows from five values.
    EXPECT_EQ(build_direct_training_rows(frame, bad, 1).y.size(), 4u);
}

TEST(HorizonTraining, ResultsInHorizonOrderAndFirstFailureWins) {
    const ForecastFrame frame = weekly_panel(2, 12);
    const LagFeatureLayout layout = LagFeatureLayout::build(lags_only({1}));
    const BoosterConfig booster = small_booster();
    const HorizonFitContext context{frame, layout, booster, "cpu"};
    const auto models = fit_direct_horizons(context, 6);
    ASSERT_EQ(models.size(), 6u);
    // With one lag, horizon h has 12 − h origins per series, so 2·(12 − h) rows.
    for (std::size_t h = 1; h <= 6; ++h) EXPECT_EQ(models[h - 1].training_rows, 2 * (12 - h)) << h;
    // Horizon 12 has no origin: the fit fails with the training-row error and returns nothing,
    // also for a horizon far beyond the series.
    expect_invalid_input([&] { fit_direct_horizons(context, 13); }, "not enough history to build direct forecast training rows");
    // A horizon of 2^40 is refused with the same row-building message.
    expect_invalid_input([&] { train_direct_horizons(context, 1ull << 40); },
                         "not enough history to build direct forecast training rows");
    const HorizonFitContext accelerated{frame, layout, booster, "auto"};  // any name but "cpu" runs in order
    expect_invalid_input([&] { train_direct_horizons(accelerated, 1ull << 40); },
                         "not enough history to build direct forecast training rows");
}

TEST(DirectForecaster, CpuAndAcceleratedGiveTheSameKeys) {
    // Skipped when no WebGPU adapter is present.
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    auto cpu = direct(lags_only({1, 7}), "cpu");
    auto gpu = direct(lags_only({1, 7}), "webgpu");
    const ForecastFrame frame = weekly_panel(40, 30);
    cpu.fit(frame, 3);
    gpu.fit(frame, 3);
    const ForecastResult a = cpu.predict(3);
    const ForecastResult b = gpu.predict(3);
    // Keys must match exactly, while means need only be close.
    testing::expect_same_keys_and_close_means(a, b);
    EXPECT_EQ(gpu.metadata().find("backend")->find("selected")->as_string(), "webgpu");
}

}  // namespace
}  // namespace ferrolinde::core
