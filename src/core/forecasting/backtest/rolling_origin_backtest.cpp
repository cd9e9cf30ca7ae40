/*
 * Runs rolling-origin backtests: the splitter cuts the frame into folds, and every fold is
 * forecast from its training rows and scored against its validation rows. `run_backtest_folds`
 * first runs an optional check over all folds, then evaluates them through `ordered_failure_map`.
 * The two entry points supply the forecast and the check: a `Forecaster` is cloned per fold, and
 * the automatic model uses a fresh unfitted copy per fold. The model passed in is never fitted.
 */
#include "core/forecasting/backtest/rolling_origin_backtest.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/auto/auto_forecast_model.hpp"
#include "core/forecasting/ordered_failure_map.hpp"

namespace ferrolinde::core {

// Passing the value through `with_mase_seasonality` means a seasonality of 0 is refused here as
// well.
RollingOriginBacktester RollingOriginBacktester::create(RollingOriginSplitter splitter,
                                                        std::optional<std::uint64_t> mase_seasonality) {
    RollingOriginBacktester backtester(std::move(splitter));
    if (mase_seasonality) return backtester.with_mase_seasonality(*mase_seasonality);
    return backtester;
}

// Returns an altered copy and leaves this backtester as it was.
RollingOriginBacktester RollingOriginBacktester::with_mase_seasonality(std::uint64_t seasonality) const {
    if (seasonality == 0) throw_invalid_input("MASE seasonality must be positive");
    RollingOriginBacktester copy = *this;
    copy.mase_seasonality_ = seasonality;
    return copy;
}

BacktestFoldResult evaluate_backtest_fold(const RollingOriginBacktester& backtester, const ForecastFrame& frame,
                                          ForecastFold fold, const FoldForecast& forecast) {
    const ForecastFrame training = frame.take_rows(fold.train_indices);
    const std::vector<ForecastActual> actuals = validation_actuals_by_horizon(frame, fold.validation_indices);
    // The training rows serve as the history that MASE scales by.
    const std::vector<ForecastActual> history = validation_actuals_at(frame, fold.train_indices);
    const ForecastResult result = forecast(training, backtester.splitter().horizon());
    // Every validation row needs exactly one prediction, otherwise the matching below would pair
    // rows wrongly.
    if (result.predictions().size() != actuals.size()) {
        throw_invalid_input(fmt::format("fold {} produced {} predictions for {} validation rows", fold.fold_id,
                                        result.predictions().size(), actuals.size()));
    }
    const ForecastMetricSet metrics =
        match_forecasts_to_actuals(result, actuals, history, backtester.mase_seasonality());
    return BacktestFoldResult{std::move(fold), metrics, result.predictions()};
}

BacktestResult run_backtest_folds(const RollingOriginBacktester& backtester, const ForecastFrame& frame,
                                  const FoldForecast& forecast, const FoldCheck& check) {
    std::vector<ForecastFold> folds = backtester.splitter().split(frame);
    const std::uint64_t horizon = backtester.splitter().horizon();
    // All folds are checked before any is fitted, so an unsuitable horizon fails before costly
    // fits start.
    if (check) {
        ordered_failure_map<std::monostate>(folds.size(), [&](std::size_t index) {
            check(frame, folds[index], horizon);
            return std::monostate{};
        });
    }
    std::vector<BacktestFoldResult> evaluated = ordered_failure_map<BacktestFoldResult>(
        folds.size(), [&](std::size_t index) {
            // Each task moves only its own fold, so the moved-from vector is never read again.
            return evaluate_backtest_fold(backtester, frame, std::move(folds[index]), forecast);
        });
    return assemble_backtest_result(std::move(evaluated));
}

BacktestResult backtest_forecaster_folds(const RollingOriginBacktester& backtester, const Forecaster& model,
                                         const ForecastFrame& frame) {
    return run_backtest_folds(
        backtester, frame,
        [&model](const ForecastFrame& training, std::uint64_t horizon) {
            // A fresh clone per fold keeps the folds independent and leaves `model` unfitted.
            const std::unique_ptr<Forecaster> copy = model.clone();
            copy->fit(training);
            return copy->predict(horizon);
        },
        [&model](const ForecastFrame&, const ForecastFold&, std::uint64_t horizon) {
            model.check_forecast_horizon(horizon);
        });
}

BacktestResult backtest_auto_forecast_folds(const RollingOriginBacktester& backtester, const AutoForecastModel& model,
                                            const ForecastFrame& frame) {
    // A settings-only copy, so the lambdas do not depend on the caller's fitted state.
    const AutoForecastModel run_copy = model.clone_unfitted();
    return run_backtest_folds(
        backtester, frame,
        [&run_copy](const ForecastFrame& training, std::uint64_t horizon) {
            AutoForecastModel fold = run_copy.clone_unfitted();
            fold.fit(training);
            return fold.predict(horizon);
        },
        [&run_copy](const ForecastFrame& all, const ForecastFold& fold, std::uint64_t horizon) {
            // The automatic model's horizon check depends on the training rows, so it is handed
            // the fold's own training frame.
            run_copy.check_forecast_horizon(all.take_rows(fold.train_indices), horizon);
        });
}

}  // namespace ferrolinde::core
