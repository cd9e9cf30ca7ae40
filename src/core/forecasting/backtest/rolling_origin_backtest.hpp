#pragma once

// Rolling-origin backtests: the folds of a splitter evaluated in parallel, each fitting its own
// copy of a forecaster on the fold's training rows, forecasting the splitter's horizon and scoring
// the forecast against the fold's validation rows (the training rows as MASE history). The model
// handed in is never changed; every fold works on a copy. When folds fail, the error reported is
// that of the first failing fold in fold order, whatever the thread count: a fold after a known
// failure is not started, every fold before it still runs.

#include <cstdint>
#include <functional>
#include <optional>

#include "core/forecasting/backtest_result.hpp"
#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/splitter.hpp"

namespace ferrolinde::core {

class AutoForecastModel;

// The evaluation plan: the splitter's settings and an optional MASE seasonality (positive).
class RollingOriginBacktester {
public:
    // "MASE seasonality must be positive" for 0.
    static RollingOriginBacktester create(RollingOriginSplitter splitter, std::optional<std::uint64_t> mase_seasonality);

    const RollingOriginSplitter& splitter() const noexcept { return splitter_; }
    std::optional<std::uint64_t> mase_seasonality() const noexcept { return mase_seasonality_; }

    // A copy with this seasonality; "MASE seasonality must be positive" for 0.
    RollingOriginBacktester with_mase_seasonality(std::uint64_t seasonality) const;

private:
    explicit RollingOriginBacktester(RollingOriginSplitter splitter) : splitter_(std::move(splitter)) {}

    RollingOriginSplitter splitter_;
    std::optional<std::uint64_t> mase_seasonality_;
};

// Fits a fresh copy of the model on a fold's training frame and forecasts `horizon` steps. Called
// concurrently from several folds: it may only read what it shares.
using FoldForecast = std::function<ForecastResult(const ForecastFrame& training, std::uint64_t horizon)>;

// One fold: its training frame, validation and training actuals, the forecast, the count check
// ("fold {} produced {} predictions for {} validation rows") and the metric set.
BacktestFoldResult evaluate_backtest_fold(const RollingOriginBacktester& backtester, const ForecastFrame& frame,
                                          ForecastFold fold, const FoldForecast& forecast);

// Asked about every fold after the split and before any fold is fitted: refuses, with the model's
// own message, a fold whose forecast could never succeed (a horizon beyond the reach of the model a
// fit on the fold's training rows, `frame.take_rows(fold.train_indices)`, would give); a fit can
// take minutes, and the folds and the horizon are known from the splitter. Called concurrently from
// several folds: it may only read what it shares.
using FoldCheck = std::function<void(const ForecastFrame& frame, const ForecastFold& fold, std::uint64_t horizon)>;

// Splits the frame (its errors end the run); asks `check` (when given) about every fold, in
// parallel, the first refusal in fold order ending the run before any fold fits; then evaluates
// the folds in parallel and assembles the result, its metrics the unweighted mean of the fold
// metrics.
BacktestResult run_backtest_folds(const RollingOriginBacktester& backtester, const ForecastFrame& frame,
                                  const FoldForecast& forecast, const FoldCheck& check = {});

// The run for a `Forecaster`: each fold fits a `clone` of `model` (settings and any fitted state);
// the model's `check_forecast_horizon`, which needs no data, is asked after the split, before any
// fit.
BacktestResult backtest_forecaster_folds(const RollingOriginBacktester& backtester, const Forecaster& model,
                                         const ForecastFrame& frame);

// The run for the automatic model: each fold fits its own settings-only copy of `model` (a fitted
// state of `model` makes no difference); before any fit, the model's `check_forecast_horizon`
// judges every fold's training frame.
BacktestResult backtest_auto_forecast_folds(const RollingOriginBacktester& backtester, const AutoForecastModel& model,
                                            const ForecastFrame& frame);

}  // namespace ferrolinde::core
