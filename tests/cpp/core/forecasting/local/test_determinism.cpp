/*
 * Checks that local forecasters do not depend on the worker count. Each of twelve models is fitted
 * and predicted on a 200-series panel with one worker and then twice with eight, and both
 * forecasts and metadata must match exactly. A second test fixes which series is named when
 * several series fail.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/configuration.hpp"
#include "core/forecasting/local/arima_forecasters.hpp"
#include "core/forecasting/local/ets_forecasters.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "core/forecasting/local/theta_forecasters.hpp"
#include "json/json.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

// Ten registry experts plus two forecasters built directly: ARIMA(2,1,0) and a theta model with
// multiplicative seasonality of length 7.
std::vector<std::unique_ptr<Forecaster>> every_model() {
    std::vector<std::unique_ptr<Forecaster>> models;
    for (const ClassicalExpert& expert :
         std::vector<ClassicalExpert>{expert::Naive{}, expert::SeasonalNaive{7}, expert::WindowAverage{5},
                                      expert::SeasonalWindowAverage{7, 3}, expert::Theta{2.0, 0.3},
                                      expert::OptimizedTheta{7}, expert::Ets{0.4, 0.1},
                                      expert::SeasonalEts{0.4, 0.1, 0.2, 7}, expert::AutoEts{7}, expert::AutoArima{2, 1}}) {
        models.push_back(build_classical_forecaster(expert));
    }
    models.push_back(std::make_unique<ArimaForecaster>(ArimaForecaster::create({2, 1, 0})));
    models.push_back(std::make_unique<ThetaForecaster>(
        ThetaForecaster::create(multiplicative_theta_seasonality(7), 2.0, 0.2)));
    return models;
}

// Bit-identical forecasts and metadata (score tables included) on one and eight workers, twice.
TEST(LocalDeterminism, APanelPredictsTheSameOnOneAndEightWorkers) {
    const ForecastFrame frame = testing::synthetic_panel(200, 42);
    for (const std::unique_ptr<Forecaster>& prototype : every_model()) {
        const ForecastResult reference = testing::fit_predict_on(1, *prototype, frame, 14);
        // 200 series times a 14-step horizon.
        ASSERT_EQ(reference.predictions().size(), 200u * 14u) << prototype->name();
        // Running with eight workers twice catches variation between runs as well as a difference
        // from the single-worker result.
        for (std::size_t threads : {8u, 8u}) {
            EXPECT_EQ(testing::fit_predict_on(threads, *prototype, frame, 14), reference) << prototype->name();
        }
        // Separate clones are fitted under each pool; the metadata text includes score tables for
        // the auto models.
        std::unique_ptr<Forecaster> one = prototype->clone();
        std::unique_ptr<Forecaster> eight = prototype->clone();
        base::WorkerPool(1).run([&] { one->fit(frame); });
        base::WorkerPool(8).run([&] { eight->fit(frame); });
        EXPECT_EQ(json::to_text(one->metadata()), json::to_text(eight->metadata())) << prototype->name();
    }
}

TEST(LocalDeterminism, TheFirstFailingSeriesInIdOrderIsReported) {
    std::vector<testing::SeriesValues> series;
    for (int index = 0; index < 64; ++index) {
        // The indices with index % 9 == 4 are 4, 13, 22, and so on, so series_1004 comes first
        // among the short series in both frame order and id order.
        const std::size_t length = index % 9 == 4 ? 1 : 6;  // series_1004, 1013, ... are too short
        series.push_back({"series_" + std::to_string(1000 + index), std::vector<double>(length, 1.0 + index)});
    }
    const ForecastFrame frame = testing::daily_frame(series);
    for (std::size_t threads : {1u, 8u}) {
        for (int round = 0; round < 5; ++round) {
            // A fresh model is built each round, so no earlier refused fit carries over.
            ThetaForecaster model = ThetaForecaster::non_seasonal(2.0, 0.5);
            base::WorkerPool(threads).run([&] {
                // The message must name series_1004 for every round and worker count.
                testing::expect_invalid_input([&] { model.fit(frame); },
                                              "series series_1004 requires at least two rows for theta forecasting");
            });
        }
    }
}

}  // namespace
}  // namespace ferrolinde::core
