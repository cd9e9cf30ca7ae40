/*
 * Tests the rectified recursive forecaster, which adds a per-step correction to a recursive
 * lag-model baseline. The holdout tests call rectified_holdout_baselines directly to check the
 * validation window it picks, which entries it fills and what input it refuses. The forecaster
 * tests fit on synthetic frames and compare predict with recursive().predict plus the matching
 * per-step correction model. They also check metadata keys, that a refused fit or refit leaves the
 * fitted state as it was, and that CPU and WebGPU backends agree.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/data/matrix.hpp"
#include "core/forecasting/lag_fixtures.hpp"
#include "core/forecasting/rectified_forecaster.hpp"
#include "core/forecasting/rectified_holdout.hpp"
#include "core/webgpu_opt_in.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::daily_series;
using testing::expect_invalid_input;
using testing::lags_only;
using testing::metadata_keys;
using testing::small_booster;
using testing::weekly_panel;

// Defaults to lags {1} on the cpu backend with the small fixture booster, so each test only names
// what it varies.
RectifiedRecursiveForecaster rectified(LagFeatureConfig config = lags_only({1}), std::string backend = "cpu") {
    return RectifiedRecursiveForecaster::create(std::move(config), small_booster(), backend);
}

// One row of the window table: shortest series length, lag set, horizon H and the validation
// window expected back.
struct WindowCase {
    std::uint64_t shortest;
    std::vector<std::uint64_t> lags;
    std::uint64_t horizon;
    std::uint64_t window;
};

// In the row comments r is one more than the largest lag, so lag 6 gives 7. The four rows cover,
// in order, the default window, the default capped at 28, the window raised to H, and the window
// limited by the rows left after r.
TEST(RectifiedHoldout, WindowTable) {
    const std::vector<WindowCase> cases = {
        {30, {6}, 3, 6},    // r = 7, default 6
        {400, {7}, 1, 28},  // r = 8, default capped at 28
        {12, {1}, 4, 4},    // default 2, raised to H
        {9, {3}, 5, 5},     // W = m − r
    };
    for (const WindowCase& one : cases) {
        // Two series each of the given length, so the shortest series is that length.
        const ForecastFrame frame = weekly_panel(2, one.shortest);
        const auto baselines = rectified_holdout_baselines(frame, LagFeatureLayout::build(lags_only(one.lags)),
                                                           small_booster(), one.horizon, "cpu");
        // Streaming the length names the failing row, since every row runs inside one test.
        EXPECT_EQ(baselines.validation_window, one.window) << one.shortest;
        // One baseline vector per forecast step, so H vectors in all.
        ASSERT_EQ(baselines.baselines.size(), one.horizon);
        // Each step's vector has one optional slot per frame row; slots the holdout cannot reach
        // stay empty.
        for (const auto& vector : baselines.baselines) EXPECT_EQ(vector.size(), frame.rows().size());
    }
    // m = 4 with calendar features only (r = 1) and H = 2: W = min(3, 2).
    LagFeatureConfig calendar;
    // The default config carries lags; clearing them leaves the elapsed-index calendar feature as
    // the only input.
    calendar.lags.clear();
    calendar.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::ElapsedIndex)};
    EXPECT_EQ(rectified_holdout_baselines(weekly_panel(1, 4), LagFeatureLayout::build(calendar), small_booster(), 2, "cpu")
                  .validation_window,
              2u);
}

TEST(RectifiedHoldout, EntriesAndRefusals) {
    const ForecastFrame frame = weekly_panel(1, 12);
    const auto result =
        rectified_holdout_baselines(frame, LagFeatureLayout::build(lags_only({1})), small_booster(), 2, "cpu");
    // W = 2: origins 9, 10 and 11 forecast; step 1 reaches rows 10 and 11 from origins 9 and 10,
    // step 2 reaches row 11 from origin 9.
    const auto present = [](const std::vector<std::optional<double>>& vector) {
        std::vector<std::size_t> out;
        for (std::size_t index = 0; index < vector.size(); ++index) {
            if (vector[index]) out.push_back(index);
        }
        return out;
    };
    EXPECT_EQ(result.validation_window, 2u);
    EXPECT_EQ(present(result.baselines[0]), (std::vector<std::size_t>{9, 10}));
    EXPECT_EQ(present(result.baselines[1]), (std::vector<std::size_t>{9}));

    // Lag 12 with 12 rows leaves no room: the message asks for 13 training rows, the largest lag
    // plus one.
    expect_invalid_input([&] { rectified_holdout_baselines(frame, LagFeatureLayout::build(lags_only({12})), small_booster(), 1, "cpu"); },
                         "rectified recursive cross-validation requires at least 13 training rows per series before its holdout");
    // Lag 9 must keep 10 training rows, and 10 plus a holdout of 3 exceeds the 12 rows available.
    expect_invalid_input([&] { rectified_holdout_baselines(frame, LagFeatureLayout::build(lags_only({9})), small_booster(), 3, "cpu"); },
                         "rectified recursive fitting requires a holdout of at least 3 rows while retaining 10 training "
                         "rows; shortest series has 12 rows");

    // A baseline whose log-scale step overshoots (learning rate 2) forecasts expm1 of about 1135,
    // which is infinite: the refusal names the series and the step's timestamp.
    const ForecastFrame huge = daily_frame({daily_series("a", 12, [](std::size_t i) { return i < 6 ? 0.0 : 1e308; })});
    // The first six values are zero and the rest 1e308, so a single split separates them. Shallow
    // trees, single-row leaves and the log-scale loss with learning rate 2 make the baseline
    // overshoot.
    BoosterConfig booster = small_booster(1);
    booster.learning_rate = 2.0;
    booster.max_depth = 1;
    booster.min_samples_leaf = 1;
    booster.loss = LogL2LossConfig{1.0};
    LagFeatureConfig calendar;
    calendar.lags.clear();
    calendar.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::ElapsedIndex)};
    expect_invalid_input([&] { rectified_holdout_baselines(huge, LagFeatureLayout::build(calendar), booster, 1, "cpu"); },
                         "rectified recursive baseline produced a non-finite forecast for series a at 2024-01-11 00:00:00");
}

// A fitted model's mean must equal the inner recursive forecast plus the output of the correction
// model for that horizon, exactly.
TEST(RectifiedForecaster, PredictionsAreBaselinePlusCorrection) {
    auto model = rectified(lags_only({1, 2}));
    const json::Value unfitted = model.metadata();
    // Before fit the metadata holds only configuration; the fitted-only keys appear later.
    EXPECT_EQ(metadata_keys(unfitted), (std::vector<std::string>{"backend", "booster_config", "feature_names",
                                                                 "lag_config", "model", "recursive", "strategy"}));
    EXPECT_EQ(unfitted.find("strategy")->as_string(), "rectified_recursive");
    EXPECT_EQ(unfitted.find("recursive")->find("model")->as_string(), "ferrolinde_lag");

    const ForecastFrame frame = weekly_panel(3, 30);
    model.fit(frame, 3);
    // The inner recursive model's forecast is the baseline the corrections are added to.
    const ForecastResult baseline = model.recursive().predict(3);
    const ForecastResult result = model.predict(3);
    ASSERT_EQ(result.predictions().size(), baseline.predictions().size());
    const auto& models = model.fitted()->models;
    for (std::size_t index = 0; index < result.predictions().size(); ++index) {
        const ForecastPrediction& out = result.predictions()[index];
        const ForecastPrediction& base = baseline.predictions()[index];
        EXPECT_EQ(out.series_id, base.series_id);
        EXPECT_EQ(out.timestamp, base.timestamp);
        EXPECT_EQ(out.horizon, base.horizon);
        EXPECT_EQ(out.model, "ferrolinde_rectified_recursive");
        // Rebuilds the correction's feature row from the fitted history at the forecast timestamp,
        // the same input the forecaster is expected to use.
        const auto row = lag_feature_row(model.layout(), out.series_id, model.fitted()->history.at(out.series_id), out.timestamp);
        // Step h uses correction model h − 1, so models holds one model per fitted horizon.
        const double correction = models[out.horizon - 1].predict(FeatureMatrix::from_rows(std::vector<std::vector<double>>{row}))[0];
        EXPECT_DOUBLE_EQ(out.mean, base.mean + correction);
    }
    const json::Value fitted = model.metadata();
    EXPECT_EQ(metadata_keys(fitted), (std::vector<std::string>{"backend", "booster_config", "feature_names",
                                                               "fitted_horizon", "lag_config", "model", "recursive",
                                                               "strategy", "training_rows_by_horizon",
                                                               "validation_window"}));
    // 30 rows with lags {1, 2} and H = 3 fall in the default case of the window table, giving 6.
    EXPECT_EQ(fitted.find("validation_window")->as_unsigned(), 6u);
    EXPECT_EQ(fitted.find("fitted_horizon")->as_unsigned(), 3u);
    // Step s sees W − s + 1 rows per series.
    EXPECT_EQ(model.fitted()->training_rows_by_horizon, (std::vector<std::uint64_t>{18, 15, 12}));
    expect_invalid_input([&] { model.predict(4); },
                         "rectified recursive forecaster was fitted for 3 horizons but 4 were requested");
}

// A refused fit or refit must leave the earlier state usable, so validation has to finish before
// anything fitted is replaced.
TEST(RectifiedForecaster, FailedFitLeavesTheModelUnchanged) {
    auto model = rectified(lags_only({1}));
    expect_invalid_input([&] { model.fit(weekly_panel(2, 20), 0); }, "forecast horizon must be positive");
    // Still unfitted here, which shows the refused horizon-0 fit stored nothing.
    expect_invalid_input([&] { model.predict(1); }, "forecaster must be fitted before predict");
    Forecaster& as_forecaster = model;
    // Fitting through the base interface gives no horizon, and the single correction model shows
    // it defaults to one step.
    as_forecaster.fit(weekly_panel(2, 20));
    EXPECT_EQ(model.fitted()->models.size(), 1u);
    expect_invalid_input([&] { model.predict(2); },
                         "rectified recursive forecaster was fitted for 1 horizons but 2 were requested");
    const ForecastResult before = model.predict(1);
    // Snapshots taken before the refused refit, compared after it.
    const json::Value baseline_before = model.recursive().metadata();

    // Shortest series of required history + H rows: passes the lag-history check, fails the holdout.
    const ForecastFrame short_frame = daily_frame({daily_series("x", 4, [](std::size_t i) { return double(i); })});
    expect_invalid_input([&] { model.refit_horizon(short_frame, 3); },
                         "rectified recursive fitting requires a holdout of at least 3 rows while retaining 2 training "
                         "rows; shortest series has 4 rows");
    // Predictions, baseline metadata and horizon after the refusal match the snapshots, so the
    // failed refit touched none of them.
    EXPECT_EQ(model.predict(1), before);
    EXPECT_EQ(model.recursive().metadata(), baseline_before);
    EXPECT_EQ(model.fit_horizon(), 1u);
}

TEST(RectifiedForecaster, ConstantSeriesForecastsItsConstant) {
    auto model = rectified(lags_only({1, 2}));
    // 25 copies of 7 with lags {1, 2}; any nonzero correction or baseline drift would move a mean
    // off 7.
    model.fit(daily_frame({daily_series("a", 25, [](std::size_t) { return 7.0; })}), 3);
    const ForecastResult result = model.predict(3);
    ASSERT_EQ(result.predictions().size(), 3u);
    for (const ForecastPrediction& prediction : result.predictions()) EXPECT_DOUBLE_EQ(prediction.mean, 7.0);
}

TEST(RectifiedForecaster, CpuAndAcceleratedGiveTheSameKeys) {
    // Skips rather than fails on machines without an adapter.
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    auto cpu = rectified(lags_only({1, 7}), "cpu");
    auto gpu = rectified(lags_only({1, 7}), "webgpu");
    const ForecastFrame frame = weekly_panel(30, 35);
    cpu.fit(frame, 2);
    gpu.fit(frame, 2);
    const ForecastResult a = cpu.predict(2);
    const ForecastResult b = gpu.predict(2);
    // Means are compared for closeness, not equality, since the two backends need only agree
    // within tolerance.
    testing::expect_same_keys_and_close_means(a, b);
    // Confirms the accelerated model really selected WebGPU, so the comparison is not cpu against
    // cpu.
    EXPECT_EQ(gpu.recursive().backend().selected, "webgpu");
}

}  // namespace
}  // namespace ferrolinde::core
