#pragma once

// The evaluation side of the forecasting classes and functions: metric sets, folds and backtest
// results, the rolling-origin splitter, the metric and reconciliation module functions. Their
// native values are the core records themselves (core::ForecastMetricSet, core::ForecastFold,
// core::BacktestFoldResult, core::BacktestResult, core::RollingOriginSplitter), so the backtester
// returns its results with `kit::wrap`.

#include <string>

#include "core/forecasting/metrics.hpp"
#include "json/value.hpp"
#include "py/kit/call.hpp"
#include "py/kit/module_builder.hpp"

namespace ferrolinde::py::forecasting {

void register_metric_set_class(kit::ModuleBuilder& module);
void register_fold_classes(kit::ModuleBuilder& module);
void register_splitter_class(kit::ModuleBuilder& module);
// RollingOriginBacktester (backtester_class.cpp).
void register_backtester_class(kit::ModuleBuilder& module);
void register_metric_functions(kit::ModuleBuilder& module);
void register_reconciliation_functions(kit::ModuleBuilder& module);

// The entries of the test-only submodule that build backtest results.
void register_evaluation_testing(kit::ModuleBuilder& module);

// The shared conversion and evaluation step of ForecastMetricSet.evaluate and
// forecast_evaluate_metrics, over the parameters (forecast, actuals, training_actuals=None,
// mase_seasonality=None): converts in signature order, parses every timestamp (actuals first),
// then scores with the interpreter lock released.
core::ForecastMetricSet evaluate_forecast_metrics(kit::Call& call);

// A generic JSON value as the forecast documents write it: compact, keys in byte order, the
// forecast float form, non-finite numbers as null.
std::string forecast_json_text(const json::Value& value);

}  // namespace ferrolinde::py::forecasting
