/*
 * Builds a backtest result from evaluated folds and averages their metric sets.
 */
#include "core/forecasting/backtest_result.hpp"

#include <utility>

namespace ferrolinde::core {

BacktestResult assemble_backtest_result(std::vector<BacktestFoldResult> folds) {
    std::vector<ForecastMetricSet> metrics;
    metrics.reserve(folds.size());
    for (const BacktestFoldResult& fold : folds) metrics.push_back(fold.metrics);
    BacktestResult result;
    result.metrics = mean_fold_metrics(metrics);
    // The folds are moved last because the loop above copies the metrics out of `folds` first.
    result.folds = std::move(folds);
    return result;
}

}  // namespace ferrolinde::core
