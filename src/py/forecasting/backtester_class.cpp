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

// Every fold fits its own settings-only copy of the model: earlier fits make no difference. A
// horizon its direct members could not reach is refused after the split, before any fold fits.
kit::Owned run_auto_forecast(const core::RollingOriginBacktester& backtester, kit::Call& call) {
    const kit::Shared<core::AutoForecastModel> model = call.get("model", kit::shared<core::AutoForecastModel>);
    const kit::Shared<core::ForecastFrame> frame = call.get("frame", kit::shared<core::ForecastFrame>);
    core::BacktestResult result = kit::without_gil([&] {
        const core::AutoForecastModel run_copy = model->clone_unfitted();
        return core::run_backtest_folds(
            backtester, *frame,
            [&run_copy](const core::ForecastFrame& training, std::uint64_t horizon) {
                core::AutoForecastModel fold = run_copy.clone_unfitted();
                fold.fit(training);
                return fold.predict(horizon);
            },
            [&run_copy](std::uint64_t horizon) { run_copy.check_forecast_horizon(horizon); });
    });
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
