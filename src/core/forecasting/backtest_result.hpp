#pragma once

// The records of a backtest: one per evaluated fold, and the whole run with its mean metrics.

#include <optional>
#include <vector>

#include "core/forecasting/metrics.hpp"
#include "core/forecasting/prediction.hpp"
#include "core/forecasting/splitter.hpp"

namespace ferrolinde::core {

// The outcome of one evaluated fold: the fold, its metric set and its forecast's point predictions
// in stored order.
struct BacktestFoldResult {
    ForecastFold fold;
    ForecastMetricSet metrics;
    std::vector<ForecastPrediction> predictions;

    friend bool operator==(const BacktestFoldResult&, const BacktestFoldResult&) = default;
};

// The fold results in fold order and their mean metric set (absent when there is no fold).
struct BacktestResult {
    std::vector<BacktestFoldResult> folds;
    std::optional<ForecastMetricSet> metrics;

    friend bool operator==(const BacktestResult&, const BacktestResult&) = default;
};

// The backtest result of these folds, its metrics their `mean_fold_metrics`.
BacktestResult assemble_backtest_result(std::vector<BacktestFoldResult> folds);

}  // namespace ferrolinde::core
