// RollingOriginBacktester: an immutable evaluation plan (a copy of a splitter's settings and an
// optional MASE seasonality) with one run method per forecaster class it can backtest. A run reads
// the model and the frame under shared borrows, releases the interpreter lock, takes its own copy
// of the model and evaluates the folds in parallel; the Python model is never changed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/forecasting/auto/auto_forecast_model.hpp"
#include "core/forecasting/backtest/rolling_origin_backtest.hpp"
#include "core/forecasting/lag_forecaster.hpp"
#include "core/forecasting/local/arima_forecasters.hpp"
#include "core/forecasting/local/ets_forecasters.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "core/forecasting/local/theta_forecasters.hpp"
#include "py/forecasting/evaluation_family.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::forecasting {

namespace {

core::RollingOriginBacktester make_backtester(kit::Call& call) {
    const kit::Shared<core::RollingOriginSplitter> splitter =
        call.get("splitter", kit::shared<core::RollingOriginSplitter>);
    const auto seasonality = call.get("mase_seasonality", kit::optional(kit::to_u64));
    return core::RollingOriginBacktester::create(*splitter, seasonality);
}

kit::Owned backtester_splitter(const core::RollingOriginBacktester& backtester) {
    return kit::wrap(core::RollingOriginSplitter(backtester.splitter()));
}

kit::Owned backtester_mase_seasonality(const core::RollingOriginBacktester& backtester) {
    return kit::to_py(backtester.mase_seasonality());
}

// The run of one forecaster class: the model and the frame borrowed for reading, then the folds
// with the lock released on a copy of the model taken there.
template <class Model>
kit::Owned run_forecaster(const core::RollingOriginBacktester& backtester, kit::Call& call) {
    const kit::Shared<Model> model = call.get("model", kit::shared<Model>);
    const kit::Shared<core::ForecastFrame> frame = call.get("frame", kit::shared<core::ForecastFrame>);
    core::BacktestResult result = kit::without_gil([&] {
        const Model run_copy = *model;
        return core::backtest_forecaster_folds(backtester, run_copy, *frame);
    });
    return kit::wrap(std::move(result));
}

// Every fold fits its own settings-only copy of the model: earlier fits make no difference. Before
// any fold fits, each fold's training rows are judged for a horizon beyond the reach of the direct
// members a fit on them could keep.
kit::Owned run_auto_forecast(const core::RollingOriginBacktester& backtester, kit::Call& call) {
    const kit::Shared<core::AutoForecastModel> model = call.get("model", kit::shared<core::AutoForecastModel>);
    const kit::Shared<core::ForecastFrame> frame = call.get("frame", kit::shared<core::ForecastFrame>);
    core::BacktestResult result =
        kit::without_gil([&] { return core::backtest_auto_forecast_folds(backtester, *model, *frame); });
    return kit::wrap(std::move(result));
}

}  // namespace

void register_backtester_class(kit::ModuleBuilder& module) {
    module.add_class(
        kit::ClassBuilder<core::RollingOriginBacktester>("RollingOriginBacktester")
            .constructor<make_backtester>()
            .getter<backtester_splitter>("splitter")
            .getter<backtester_mase_seasonality>("mase_seasonality")
            .method<run_forecaster<core::NaiveForecaster>>("run_naive", "model, frame")
            .method<run_forecaster<core::SeasonalNaiveForecaster>>("run_seasonal_naive", "model, frame")
            .method<run_forecaster<core::ThetaForecaster>>("run_theta", "model, frame")
            .method<run_forecaster<core::OptimizedThetaForecaster>>("run_optimized_theta", "model, frame")
            .method<run_forecaster<core::ETSForecaster>>("run_ets", "model, frame")
            .method<run_forecaster<core::ArimaForecaster>>("run_arima", "model, frame")
            .method<run_forecaster<core::AutoARIMAForecaster>>("run_auto_arima", "model, frame")
            .method<run_auto_forecast>("run_auto_forecast", "model, frame")
            .method<run_forecaster<core::FerrolindeLagForecaster>>("run_ferrolinde_lag", "model, frame"));
}

}  // namespace ferrolinde::py::forecasting
