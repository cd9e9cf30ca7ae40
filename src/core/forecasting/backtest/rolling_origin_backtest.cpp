#include "core/forecasting/backtest/rolling_origin_backtest.hpp"

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "core/core_error.hpp"

namespace ferrolinde::core {

RollingOriginBacktester RollingOriginBacktester::create(RollingOriginSplitter splitter,
                                                        std::optional<std::uint64_t> mase_seasonality) {
    RollingOriginBacktester backtester(std::move(splitter));
    if (mase_seasonality) return backtester.with_mase_seasonality(*mase_seasonality);
    return backtester;
}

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
    const std::vector<ForecastActual> history = validation_actuals_at(frame, fold.train_indices);
    const ForecastResult result = forecast(training, backtester.splitter().horizon());
    if (result.predictions().size() != actuals.size()) {
        throw_invalid_input(fmt::format("fold {} produced {} predictions for {} validation rows", fold.fold_id,
                                        result.predictions().size(), actuals.size()));
    }
    const ForecastMetricSet metrics =
        match_forecasts_to_actuals(result, actuals, history, backtester.mase_seasonality());
    return BacktestFoldResult{std::move(fold), metrics, result.predictions()};
}

BacktestResult run_backtest_folds(const RollingOriginBacktester& backtester, const ForecastFrame& frame,
                                  const FoldForecast& forecast) {
    std::vector<ForecastFold> folds = backtester.splitter().split(frame);
    const std::size_t count = folds.size();
    std::vector<std::optional<BacktestFoldResult>> results(count);
    std::vector<std::exception_ptr> errors(count);
    // The lowest failing fold so far: later folds cannot be the one reported and are skipped;
    // earlier ones still run, so the report does not depend on scheduling.
    std::atomic<std::size_t> first_failure{count};
    base::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            if (index > first_failure.load()) continue;
            try {
                results[index] = evaluate_backtest_fold(backtester, frame, std::move(folds[index]), forecast);
            } catch (...) {
                errors[index] = std::current_exception();
                std::size_t seen = first_failure.load();
                while (index < seen && !first_failure.compare_exchange_weak(seen, index)) {
                }
            }
        }
    });
    if (first_failure.load() < count) std::rethrow_exception(errors[first_failure.load()]);
    std::vector<BacktestFoldResult> evaluated;
    evaluated.reserve(count);
    for (std::optional<BacktestFoldResult>& result : results) evaluated.push_back(std::move(*result));
    return assemble_backtest_result(std::move(evaluated));
}

BacktestResult backtest_forecaster_folds(const RollingOriginBacktester& backtester, const Forecaster& model,
                                         const ForecastFrame& frame) {
    return run_backtest_folds(backtester, frame, [&model](const ForecastFrame& training, std::uint64_t horizon) {
        const std::unique_ptr<Forecaster> copy = model.clone();
        copy->fit(training);
        return copy->predict(horizon);
    });
}

}  // namespace ferrolinde::core
