// Test-only entries of the evaluation classes: BacktestResult and BacktestFoldResult objects have
// no constructor, so the tests get them from a small backtest of the last-value forecast here.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/forecasting/backtest_result.hpp"
#include "core/forecasting/splitter.hpp"
#include "py/forecasting/evaluation_family.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"

namespace ferrolinde::py::forecasting {

namespace {

// Each validation row is forecast by its series' last training target ("last_value"), labelled
// with the row's horizon step; the fold is scored like a backtest fold.
core::BacktestFoldResult last_value_fold(const core::ForecastFrame& frame, core::ForecastFold fold,
                                         std::optional<std::uint64_t> mase_seasonality) {
    // Later train positions overwrite earlier ones, so the forecast is the target of the last row
    // in train_indices order. For s1 train targets 3, 5, 4 it is 4, whatever the timestamps.
    std::unordered_map<std::string, double> last;
    for (const std::uint64_t position : fold.train_indices) last[frame.rows()[position].series_id] = frame.rows()[position].target;
    // The validation actuals carry their horizon step, and one prediction is built per actual in
    // the same order.
    const auto actuals = core::validation_actuals_by_horizon(frame, fold.validation_indices);
    std::vector<core::ForecastPrediction> predictions;
    for (const core::ForecastActual& actual : actuals) {
        const auto found = last.find(actual.series_id);
        // A series with no training row in this fold is forecast as 0.0 rather than skipped, so
        // every actual has a prediction.
        predictions.push_back(core::ForecastPrediction{actual.series_id, actual.timestamp, actual.horizon, "last_value",
                                                       found == last.end() ? 0.0 : found->second});
    }
    const core::ForecastResult forecast = core::ForecastResult::from_predictions(std::move(predictions));
    // The training rows go to the matcher with the validation actuals, and mase_seasonality is
    // passed through as given.
    const auto training = core::validation_actuals_at(frame, fold.train_indices);
    core::ForecastMetricSet metrics = core::match_forecasts_to_actuals(forecast, actuals, training, mase_seasonality);
    // The fold is moved in only after its indices were last read above. The predictions are copied
    // out of the forecast.
    return core::BacktestFoldResult{std::move(fold), metrics, forecast.predictions()};
}

kit::Owned last_value_backtest(kit::Call& call) {
    // All arguments are converted while the lock is held; the split, scoring and assembly then run
    // with it released.
    const kit::Shared<core::RollingOriginSplitter> splitter =
        call.get("splitter", kit::shared<core::RollingOriginSplitter>);
    const kit::Shared<core::ForecastFrame> frame = call.get("frame", kit::shared<core::ForecastFrame>);
    const auto seasonality = call.get("mase_seasonality", kit::optional(kit::to_u64));
    const auto keep_folds = call.get("keep_folds", kit::optional(kit::to_usize));
    core::BacktestResult result = kit::without_gil([&] {
        std::vector<core::ForecastFold> folds = splitter->split(*frame);
        // keep_folds keeps only the first folds. A value at or above the fold count keeps all of
        // them, and 0 keeps none, e.g. 5 folds with keep_folds=2 scores folds 0 and 1.
        if (keep_folds && *keep_folds < folds.size()) folds.resize(*keep_folds);
        std::vector<core::BacktestFoldResult> evaluated;
        // Each fold is moved into its scored result, so folds holds moved-from values afterwards
        // and is not read again.
        for (core::ForecastFold& fold : folds) evaluated.push_back(last_value_fold(*frame, std::move(fold), seasonality));
        return core::assemble_backtest_result(std::move(evaluated));
    });
    return kit::wrap(std::move(result));
}

}  // namespace

void register_evaluation_testing(kit::ModuleBuilder& module) {
    module.function<last_value_backtest>("last_value_backtest", "splitter, frame, mase_seasonality=None, keep_folds=None");
}

}  // namespace ferrolinde::py::forecasting
