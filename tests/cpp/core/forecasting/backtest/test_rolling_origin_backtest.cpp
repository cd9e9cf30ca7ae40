/*
 * Tests for rolling-origin backtesting over small daily frames, using plan to build
 * expanding-window backtesters. The tests check per-fold and averaged metrics against values
 * worked by hand. They also check that the first failing fold is reported whatever the worker-pool
 * size, and that the model passed in is left untouched. Finally, they check that split errors come
 * before horizon checks, and that horizon checks come before any fit, including for a direct
 * forecaster with a fixed fit horizon.
 */
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "core/forecasting/backtest/rolling_origin_backtest.hpp"
#include "core/forecasting/direct_forecaster.hpp"
#include "core/forecasting/lag_fixtures.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::daily_series;
using testing::expect_invalid_input;

// a: 1, 2, ..., 10; b: 0, 1, 4, ..., 81.
ForecastFrame linear_and_square() {
    // Both series share the same ten daily timestamps, so each fold's validation window holds two
    // rows per series.
    return daily_frame({daily_series("a", 10, [](std::size_t i) { return static_cast<double>(i + 1); }),
                        daily_series("b", 10, [](std::size_t i) { return static_cast<double>(i * i); })});
}

// Only horizon, step, minimum training size and optional MASE seasonality vary between tests;
// every plan uses an expanding training window.
RollingOriginBacktester plan(std::uint64_t horizon, std::uint64_t step, std::uint64_t min_train,
                             std::optional<std::uint64_t> seasonality = std::nullopt) {
    return RollingOriginBacktester::create(
        RollingOriginSplitter::create(horizon, step, min_train, std::nullopt, std::nullopt, ForecastSplitWindow::Expanding),
        seasonality);
}

TEST(RollingOriginBacktest, NaiveFoldsEqualHandComputedMetrics) {
    // With ten timestamps, horizon 2, step 2 and six minimum training days, the folds train on 6
    // and 8 days; a third fold would need 12.
    const RollingOriginBacktester backtester = plan(2, 2, 6);
    const BacktestResult result = backtest_forecaster_folds(backtester, NaiveForecaster(), linear_and_square());
    ASSERT_EQ(result.folds.size(), 2u);
    // Fold 0 forecasts 6 and 25 against 7, 8 and 36, 49; fold 1 forecasts 8 and 49 against 9, 10
    // and 64, 81.
    const std::vector<std::vector<double>> errors{{-1.0, -2.0, -11.0, -24.0}, {-1.0, -2.0, -15.0, -32.0}};
    // All actuals are positive, so WAPE's denominator is simply their sum per fold.
    const std::vector<double> actual_sums{7.0 + 8.0 + 36.0 + 49.0, 9.0 + 10.0 + 64.0 + 81.0};
    double mae_sum = 0.0;
    double rmse_sum = 0.0;
    // Errors are prediction minus actual: the naive forecast repeats the last training value, e.g.
    // 6 - 7 = -1 for a in fold 0.
    for (std::size_t fold = 0; fold < 2; ++fold) {
        double absolute = 0.0;
        double squared = 0.0;
        double signed_sum = 0.0;
        for (const double error : errors[fold]) {
            absolute += std::fabs(error);
            squared += error * error;
            signed_sum += error;
        }
        const ForecastMetricSet& metrics = result.folds[fold].metrics;
        EXPECT_DOUBLE_EQ(metrics.mae, absolute / 4.0);
        EXPECT_DOUBLE_EQ(metrics.rmse, std::sqrt(squared / 4.0));
        EXPECT_DOUBLE_EQ(metrics.bias, signed_sum / 4.0);
        EXPECT_DOUBLE_EQ(metrics.wape, absolute / actual_sums[fold]);
        EXPECT_FALSE(metrics.mase.has_value());
        EXPECT_EQ(result.folds[fold].fold.fold_id, fold == 0 ? "fold_0000" : "fold_0001");
        EXPECT_EQ(result.folds[fold].predictions.size(), 4u);
        EXPECT_EQ(result.folds[fold].predictions.front().model, "naive");
        mae_sum += metrics.mae;
        rmse_sum += metrics.rmse;
    }
    // The overall metrics are the plain mean of the fold metrics, not pooled over all rows.
    ASSERT_TRUE(result.metrics.has_value());
    EXPECT_DOUBLE_EQ(result.metrics->mae, mae_sum / 2.0);
    EXPECT_DOUBLE_EQ(result.metrics->rmse, rmse_sum / 2.0);
    // MASE is left empty when the plan has no seasonality.
    EXPECT_FALSE(result.metrics->mase.has_value());

    // Seasonality 1 turns MASE on, and its overall value is again the mean over folds.
    const BacktestResult with_mase = backtest_forecaster_folds(plan(2, 2, 6, 1), NaiveForecaster(), linear_and_square());
    ASSERT_TRUE(with_mase.metrics->mase.has_value());
    EXPECT_DOUBLE_EQ(*with_mase.metrics->mase, (*with_mase.folds[0].metrics.mase + *with_mase.folds[1].metrics.mase) / 2.0);
}

TEST(RollingOriginBacktest, SeasonalityZeroIsRefused) {
    // Zero is refused both when the plan is created and when seasonality is set afterwards.
    expect_invalid_input([] { plan(1, 1, 2, 0); }, "MASE seasonality must be positive");
    expect_invalid_input([] { plan(1, 1, 2).with_mase_seasonality(0); }, "MASE seasonality must be positive");
}

// b stops after 8 days: folds 2 and 3 forecast b at timestamps it has no rows for.
ForecastFrame short_second_series() {
    return daily_frame({daily_series("a", 12, [](std::size_t i) { return static_cast<double>(i); }),
                        daily_series("b", 8, [](std::size_t i) { return static_cast<double>(2 * i); })});
}

TEST(RollingOriginBacktest, TheFirstFailingFoldIsReportedOnAnyThreadCount) {
    // Twelve timestamps give folds training on 4, 6, 8 and 10 days. Folds 0 and 1 validate on days
    // that b still covers; fold 2 validates on days 8 and 9, where only a has rows.
    const RollingOriginBacktester backtester = plan(2, 2, 4);
    const ForecastFrame frame = short_second_series();
    // The same message is expected on one thread and on eight, so the reported fold must not
    // depend on scheduling.
    for (const std::size_t threads : {1u, 8u}) {
        base::WorkerPool pool(threads);
        pool.run([&] {
            expect_invalid_input([&] { backtest_forecaster_folds(backtester, NaiveForecaster(), frame); },
                                 "fold fold_0002 produced 4 predictions for 2 validation rows");
        });
    }
}

// Every fold fails at once, the last ones quickest: still fold 0 is reported.
TEST(RollingOriginBacktest, ConcurrentFailuresReportTheEarliestFold) {
    const ForecastFrame frame = linear_and_square();
    // Folds train on 2 to 9 days of two series, so fold 0 has 4 training rows and the expected
    // message names fold 0.
    const RollingOriginBacktester backtester = plan(1, 1, 2);
    const FoldForecast failing = [](const ForecastFrame& training, std::uint64_t) -> ForecastResult {
        throw_invalid_input("fold with " + std::to_string(training.rows().size()) + " training rows failed");
    };
    for (const std::size_t threads : {1u, 8u}) {
        base::WorkerPool pool(threads);
        pool.run([&] {
            expect_invalid_input([&] { run_backtest_folds(backtester, frame, failing); },
                                 "fold with 4 training rows failed");
        });
    }
}

TEST(RollingOriginBacktest, TheBacktestedModelIsUnchanged) {
    NaiveForecaster fitted;
    // Fitting on an unrelated series z gives a prediction that would change if the backtest
    // refitted this object.
    fitted.fit(daily_frame({daily_series("z", 3, [](std::size_t i) { return 7.0 + i; })}));
    const ForecastResult before = fitted.predict(2);
    const BacktestResult result = backtest_forecaster_folds(plan(2, 2, 6), fitted, linear_and_square());
    EXPECT_EQ(fitted.predict(2), before);
    // The fitted state does not leak into the folds: they forecast a and b only.
    EXPECT_EQ(result.folds[0].predictions.front().series_id, "a");

    // A const unfitted model must stay unfitted, so the folds fit their own copies.
    const NaiveForecaster unfitted;
    backtest_forecaster_folds(plan(2, 2, 6), unfitted, linear_and_square());
    EXPECT_FALSE(unfitted.state().fitted.has_value());
}

TEST(RollingOriginBacktest, SplitErrorsComeFirst) {
    // Eight training days plus a horizon of 5 exceeds the ten timestamps, so the split fails
    // before any forecasting.
    EXPECT_THROW(backtest_forecaster_folds(plan(5, 1, 8), NaiveForecaster(), linear_and_square()), CoreError);
}

// A naive model that serves at most `reach` steps and counts the fits of all its copies.
class ShortReachForecaster final : public Forecaster {
public:
    // The counter is shared through the pointer, so clones made for the folds all add to the same
    // count.
    ShortReachForecaster(std::uint64_t reach, std::shared_ptr<std::atomic<int>> fits)
        : reach_(reach), fits_(std::move(fits)) {}
    void fit(const ForecastFrame& frame) override {
        ++*fits_;
        naive_.fit(frame);
    }
    ForecastResult predict(std::uint64_t horizon) const override { return naive_.predict(horizon); }
    std::string_view name() const override { return "short_reach"; }
    json::Value metadata() const override { return naive_.metadata(); }
    // The copy keeps the shared counter and a copy of the inner naive model.
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<ShortReachForecaster>(*this); }
    // The backtester calls this before fitting, which lets the test prove that no fit happened.
    void check_forecast_horizon(std::uint64_t horizon) const override {
        if (horizon > reach_) throw_invalid_input("reach " + std::to_string(reach_) + " below " + std::to_string(horizon));
    }

private:
    std::uint64_t reach_;
    std::shared_ptr<std::atomic<int>> fits_;
    NaiveForecaster naive_;
};

TEST(RollingOriginBacktest, AHorizonBeyondTheModelsReachIsRefusedBeforeAnyFit) {
    const auto fits = std::make_shared<std::atomic<int>>(0);
    const ShortReachForecaster model(2, fits);
    // Horizon 3 exceeds reach 2 and is refused with zero fits.
    expect_invalid_input([&] { backtest_forecaster_folds(plan(3, 1, 4), model, linear_and_square()); }, "reach 2 below 3");
    EXPECT_EQ(fits->load(), 0);
    // The split is judged first: a frame too short for the plan reports the split's error.
    expect_invalid_input([&] { backtest_forecaster_folds(plan(10, 1, 4), model, linear_and_square()); },
                         "rolling-origin split requires more than 10 distinct timestamps for horizon 10, got 10");
    EXPECT_EQ(backtest_forecaster_folds(plan(2, 2, 6), model, linear_and_square()).folds.size(), 2u);
    // Two folds give exactly two fits: one per fold, none on the original model.
    EXPECT_EQ(fits->load(), 2);
}

// The check sees each fold with its own training rows; the earliest refusing fold is reported,
// whatever the thread count, and no fold has been fitted by then.
TEST(RollingOriginBacktest, FoldChecksJudgeEveryFoldBeforeAnyFit) {
    const ForecastFrame frame = linear_and_square();
    // That gives eight folds, fold k training on k + 2 days, i.e. 2k + 4 rows.
    const RollingOriginBacktester backtester = plan(1, 1, 2);  // folds train on 2, 3, ..., 9 days
    std::atomic<int> fits{0};
    const FoldForecast forecast = [&fits](const ForecastFrame& training, std::uint64_t horizon) {
        ++fits;
        NaiveForecaster naive;
        naive.fit(training);
        return naive.predict(horizon);
    };
    const auto refusing_from = [](std::size_t rows) -> FoldCheck {
        return [rows](const ForecastFrame& all, const ForecastFold& fold, std::uint64_t horizon) {
            // Rebuilding the training rows from the fold's indices must agree with the fold's
            // recorded training size.
            const ForecastFrame training = all.take_rows(fold.train_indices);
            EXPECT_EQ(training.rows().size(), fold.metadata.train_size);
            EXPECT_EQ(horizon, 1u);
            // With a threshold of 12 rows, fold 4 (6 days x 2 series) is the first to refuse;
            // folds 5 to 7 refuse too, but only the earliest is reported.
            if (training.rows().size() >= rows) {
                throw_invalid_input(fold.fold_id + " trains on " + std::to_string(training.rows().size()) + " rows");
            }
        };
    };
    for (const std::size_t threads : {1u, 8u}) {
        base::WorkerPool pool(threads);
        pool.run([&] {
            expect_invalid_input([&] { run_backtest_folds(backtester, frame, forecast, refusing_from(12)); },
                                 "fold_0004 trains on 12 rows");
        });
    }
    // Neither run fitted anything, since every fold was checked before the first fit.
    EXPECT_EQ(fits.load(), 0);
    // A threshold of 100 refuses nothing, so all eight folds run and fit once each.
    EXPECT_EQ(run_backtest_folds(backtester, frame, forecast, refusing_from(100)).folds.size(), 8u);
    EXPECT_EQ(fits.load(), 8);
}

TEST(RollingOriginBacktest, DirectModelsRefuseHorizonsBeyondTheirFitHorizon) {
    // The last argument is the fit horizon, 2, which the error message below refers to.
    const FerrolindeDirectForecaster two_steps =
        FerrolindeDirectForecaster::create(testing::lags_only({1}), testing::small_booster(5), "cpu", 2);
    const ForecastFrame frame = testing::weekly_panel(2, 30);
    // Horizon 3 exceeds the fitted two steps and is refused.
    expect_invalid_input([&] { backtest_forecaster_folds(plan(3, 3, 20), two_steps, frame); },
                         "direct forecaster was fitted for 2 horizons but 3 were requested");
    // Horizon 2 is accepted; training on 24, 26 and 28 timestamps gives three folds.
    EXPECT_EQ(backtest_forecaster_folds(plan(2, 2, 24), two_steps, frame).folds.size(), 3u);
}

}  // namespace
}  // namespace ferrolinde::core
