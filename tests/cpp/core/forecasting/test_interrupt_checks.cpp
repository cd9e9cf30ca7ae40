// The long loops of the forecasting models look for a stop request once per unit of work (a
// series, a candidate, a fold, an origin, a step, a kriging target or pivot, a design row) and a
// request ends the operation by base::Interrupted. Each case runs on a one-worker pool, so every
// look happens on the thread that opened the scope and the number of looks is exact: the case's
// floor is the number of units the operation walks through.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/forecasting/auto/auto_forecast_model.hpp"
#include "core/forecasting/backtest/rolling_origin_backtest.hpp"
#include "core/forecasting/direct_forecaster.hpp"
#include "core/forecasting/ensemble/weighted_ensemble.hpp"
#include "core/forecasting/expert_bank/classical_expert_bank.hpp"
#include "core/forecasting/intermittent/selection.hpp"
#include "core/forecasting/kriging/leave_one_out.hpp"
#include "core/forecasting/kriging/neighborhood.hpp"
#include "core/forecasting/kriging/variogram.hpp"
#include "core/forecasting/lag_fixtures.hpp"
#include "core/forecasting/lag_forecaster.hpp"
#include "core/forecasting/local/arima_forecasters.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "core/forecasting/local/theta_forecasters.hpp"
#include "core/forecasting/piecewise/documents.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"
#include "core/forecasting/splitter.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::daily_series;
using testing::lags_only;
using testing::small_booster;
using testing::weekly_panel;

std::atomic<std::uint64_t> polls{0};
std::uint64_t stop_at_poll = 0;
bool count_polls() { return ++polls == stop_at_poll; }

// Runs `work` on a pool of one worker (the calling thread) under a scope that polls at every look.
void run_counted(const std::function<void()>& work, std::uint64_t stop_at) {
    polls = 0;
    stop_at_poll = stop_at;
    base::WorkerPool pool(1);
    const base::InterruptScope scope(&count_polls, std::chrono::nanoseconds(0));
    pool.run(work);
}

struct Case {
    std::string name;
    std::function<void()> work;
    std::uint64_t minimum_polls;
};

std::vector<KrigingObservation> grid_observations(std::size_t side) {
    std::vector<KrigingObservation> observations;
    for (std::size_t row = 0; row < side; ++row) {
        for (std::size_t column = 0; column < side; ++column) {
            const double x = static_cast<double>(column);
            const double y = static_cast<double>(row);
            observations.push_back({x, y, std::sin(0.7 * x) + std::cos(0.4 * y)});
        }
    }
    return observations;
}

std::vector<Case> cases() {
    std::vector<Case> out;
    // Series and the order grid: 6 series, 8 orders, each order validated and refitted per series.
    out.push_back({"auto_arima_fit", [] { AutoARIMAForecaster::create(1, 1, 1).fit(weekly_panel(6, 40)); }, 8 * 6 * 2});
    // The theta grid: 3 × 2 candidates.
    out.push_back({"optimized_theta_fit",
                   [] {
                       OptimizedThetaForecaster::create({1.0, 2.0, 3.0}, {0.2, 0.5}, std::nullopt)
                           .fit(weekly_panel(2, 30));
                   },
                   6});
    // Recursive prediction: 3 series × 40 steps, each step rebuilding its features.
    out.push_back({"lag_recursive_predict",
                   [] {
                       FerrolindeLagForecaster model = FerrolindeLagForecaster::create(
                           lags_only({1, 7}), small_booster(3), LagTargetMode::level(), SampleWeightMode::uniform(), "cpu");
                       model.fit(weekly_panel(3, 40));
                       polls = 0;
                       model.predict(40);
                   },
                   3 * 40});
    // Direct training rows: one look per origin and horizon (2 series × 30 rows, 3 horizons).
    out.push_back({"direct_fit",
                   [] {
                       FerrolindeDirectForecaster::create(lags_only({1}), small_booster(2), "cpu", 3)
                           .fit(weekly_panel(2, 30));
                   },
                   3 * 2 * 25});
    // Closed-form steps: a look every kStepsPerInterruptCheck steps of each series.
    out.push_back({"naive_long_horizon",
                   [] {
                       NaiveForecaster model;
                       model.fit(weekly_panel(2, 10));
                       polls = 0;
                       model.predict(20 * kStepsPerInterruptCheck);
                   },
                   2 * 20});
    // Folds: a look per fold made and per fold evaluated.
    out.push_back({"backtest_folds",
                   [] {
                       const RollingOriginBacktester backtester = RollingOriginBacktester::create(
                           RollingOriginSplitter::create(2, 1, 10, std::nullopt, std::nullopt,
                                                         ForecastSplitWindow::Expanding),
                           std::nullopt);
                       backtest_forecaster_folds(backtester, NaiveForecaster(), weekly_panel(2, 30));
                   },
                   2 * 19});
    // Ensemble members.
    out.push_back({"weighted_ensemble_fit",
                   [] {
                       std::vector<EnsembleMember> members;
                       for (int member = 0; member < 5; ++member) {
                           members.push_back(EnsembleMember{"m" + std::to_string(member),
                                                            std::make_unique<NaiveForecaster>(), 1.0});
                       }
                       WeightedEnsemble::create(std::move(members), "cpu").fit(weekly_panel(2, 20));
                   },
                   5});
    // Automatic candidates and their validation origins.
    out.push_back({"auto_forecast_fit",
                   [] {
                       AutoForecastConfig config;
                       config.lag_features = lags_only({1, 2, 7});
                       config.booster = small_booster(3);
                       config.max_candidate_count = 2;
                       AutoForecastModel::create(config).fit(weekly_panel(3, 40));
                   },
                   2 * 2});
    // The classical expert bank: every expert scored.
    out.push_back({"classical_expert_bank_fit",
                   [] {
                       ClassicalExpertBank::create(default_classical_expert_list(7), std::nullopt,
                                                   ValidationObjective::mean_squared_error())
                           .fit(weekly_panel(2, 60));
                   },
                   default_classical_expert_list(7).size()});
    // Intermittent demand: every series.
    out.push_back({"intermittent_fit",
                   [] { IntermittentDemandForecaster::create(IntermittentDemandConfig{}).fit(weekly_panel(9, 30)); },
                   9});
    // Piecewise: design rows of the fit, then each step of the samples document.
    out.push_back({"piecewise_fit_and_samples",
                   [] {
                       PiecewiseLinearSeasonalConfig config;
                       config.uncertainty_samples = 3;
                       PiecewiseLinearSeasonalForecaster model = PiecewiseLinearSeasonalForecaster::create(config);
                       model.fit(weekly_panel(2, 50));
                       piecewise_samples_json(model, 30);
                   },
                   2 * 50 + 2 * 30});
    // Kriging: a neighbourhood per target, and the pivots of each held-out system.
    out.push_back({"kriging_neighborhoods",
                   [] {
                       const OrdinaryKrigingConfig config =
                           OrdinaryKrigingConfig::from_range_nugget(3.0, 0.1).with_neighbors(4, 1, std::nullopt);
                       std::vector<KrigingPoint> targets;
                       for (int target = 0; target < 25; ++target) targets.push_back({0.5 + 0.1 * target, 0.5});
                       ordinary_kriging_predict_many(grid_observations(5), targets, config, "cpu");
                   },
                   25});
    out.push_back({"kriging_leave_one_out",
                   [] {
                       ordinary_kriging_leave_one_out(grid_observations(5),
                                                      OrdinaryKrigingConfig::from_range_nugget(3.0, 0.1), "cpu");
                   },
                   25 * 12});
    // The variogram grid: 2 models × 3 ranges × 2 nuggets × 1 sill.
    out.push_back({"variogram_grid",
                   [] {
                       const std::vector<VariogramModel> models{VariogramModel::Exponential, VariogramModel::Spherical};
                       const std::vector<double> ranges{1.0, 2.0, 3.0};
                       const std::vector<double> nuggets{0.0, 0.1};
                       const std::vector<double> sills{1.0};
                       fit_ordinary_kriging_variogram(grid_observations(4), models, ranges, nuggets, sills, 5, 0.0, 1.0,
                                                      "cpu");
                   },
                   12});
    return out;
}

TEST(ForecastingInterrupts, LongLoopsLookForAStopPerUnitOfWorkAndStopThere) {
    for (const Case& one : cases()) {
        run_counted(one.work, 0);
        const std::uint64_t looks = polls.load();
        EXPECT_GE(looks, one.minimum_polls) << one.name;
        ASSERT_GT(looks, 0u) << one.name;
        // A request at the first look and at the last one both end the operation.
        for (const std::uint64_t stop_at : {std::uint64_t{1}, looks}) {
            EXPECT_THROW(run_counted(one.work, stop_at), base::Interrupted) << one.name << " stop at " << stop_at;
        }
    }
}

}  // namespace
}  // namespace ferrolinde::core
