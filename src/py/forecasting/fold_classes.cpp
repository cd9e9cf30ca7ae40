// ForecastFold, BacktestFoldResult and BacktestResult: read-only views of rolling-origin folds and
// backtest outcomes. None can be built from Python; every attribute read hands out a new copy.

#include <string>
#include <vector>

#include "core/forecasting/backtest_json.hpp"
#include "core/forecasting/backtest_result.hpp"
#include "py/forecasting/evaluation_family.hpp"
#include "py/kit/classes.hpp"

namespace ferrolinde::py::forecasting {

namespace {

// The fold timestamps keep a fraction of a second when there is one (2024-01-07T00:00:00.500).
kit::Owned timestamp_text(core::ForecastTimestamp timestamp) {
    // Uses format_forecast_timestamp, unlike ForecastFrame.rows, which formats to whole seconds.
    return kit::to_py(core::format_forecast_timestamp(timestamp));
}

// Every getter converts its field again on each read, so changing a returned list leaves the fold
// as it was.
kit::Owned fold_id(const core::ForecastFold& fold) { return kit::to_py(fold.fold_id); }
kit::Owned train_indices(const core::ForecastFold& fold) { return kit::to_py(fold.train_indices); }
kit::Owned validation_indices(const core::ForecastFold& fold) { return kit::to_py(fold.validation_indices); }
// The four boundary timestamps come back as text, not as numbers.
kit::Owned train_start(const core::ForecastFold& fold) { return timestamp_text(fold.train_start); }
kit::Owned train_end(const core::ForecastFold& fold) { return timestamp_text(fold.train_end); }
kit::Owned validation_start(const core::ForecastFold& fold) { return timestamp_text(fold.validation_start); }
kit::Owned validation_end(const core::ForecastFold& fold) { return timestamp_text(fold.validation_end); }
kit::Owned fold_horizon(const core::ForecastFold& fold) { return kit::to_py(fold.horizon); }
kit::Owned fold_step(const core::ForecastFold& fold) { return kit::to_py(fold.step); }
// Serialises only the fold's metadata field; to_json below serialises the whole fold.
kit::Owned fold_metadata_json(const core::ForecastFold& fold) {
    return kit::to_py(core::forecast_fold_metadata_json(fold.metadata));
}
kit::Owned fold_to_json(const core::ForecastFold& fold) { return kit::to_py(core::forecast_fold_json(fold)); }

// Wraps a fresh copy of the nested fold, and metrics below likewise, so the returned object shares
// no storage with this result.
kit::Owned fold_result_fold(const core::BacktestFoldResult& result) { return kit::wrap(core::ForecastFold(result.fold)); }
kit::Owned fold_result_metrics(const core::BacktestFoldResult& result) {
    return kit::wrap(core::ForecastMetricSet(result.metrics));
}
kit::Owned fold_result_predictions(const core::BacktestFoldResult& result) {
    const std::vector<core::ForecastPrediction>& all = result.predictions;
    // The list is created at full length and each slot is filled with PyList_SET_ITEM, which takes
    // over the reference that release hands out.
    kit::Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(all.size())));
    for (std::size_t index = 0; index < all.size(); ++index) {
        const core::ForecastPrediction& p = all[index];
        // Each prediction becomes (series_id, timestamp text, horizon, model, mean), e.g. ('s1',
        // '2024-01-07T00:00:00', 1, 'last_value', 4.0). The timestamp has a fraction only when
        // there is one.
        kit::Owned item = kit::to_py_tuple(p.series_id, core::format_forecast_timestamp(p.timestamp), p.horizon,
                                           p.model, p.mean);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item.release());
    }
    return list;
}
kit::Owned fold_result_to_json(const core::BacktestFoldResult& result) {
    return kit::to_py(core::backtest_fold_result_json(result));
}

kit::Owned backtest_folds(const core::BacktestResult& result) {
    // Each fold result is copied and wrapped on its own, so every read of folds builds new
    // objects.
    kit::Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(result.folds.size())));
    for (std::size_t index = 0; index < result.folds.size(); ++index) {
        kit::Owned item = kit::wrap(core::BacktestFoldResult(result.folds[index]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item.release());
    }
    return list;
}
kit::Owned backtest_metrics(const core::BacktestResult& result) {
    // Metrics are optional on a backtest result; when they are absent the attribute reads as None
    // rather than an empty metric set.
    if (!result.metrics) return kit::Owned::none();
    return kit::wrap(core::ForecastMetricSet(*result.metrics));
}
kit::Owned backtest_to_json(const core::BacktestResult& result) { return kit::to_py(core::backtest_result_json(result)); }

}  // namespace

void register_fold_classes(kit::ModuleBuilder& module) {
    // The fold's horizon and step are exposed under the plain names horizon and step, while the
    // C++ getters carry a fold_ prefix to avoid clashes in this file.
    module.add_class(kit::ClassBuilder<core::ForecastFold>("ForecastFold")
                         .getter<fold_id>("fold_id")
                         .getter<train_indices>("train_indices")
                         .getter<validation_indices>("validation_indices")
                         .getter<train_start>("train_start")
                         .getter<train_end>("train_end")
                         .getter<validation_start>("validation_start")
                         .getter<validation_end>("validation_end")
                         .getter<fold_horizon>("horizon")
                         .getter<fold_step>("step")
                         .method<fold_metadata_json>("metadata_json")
                         .method<fold_to_json>("to_json"));
    // All three are read-only; data attributes are getters, and serialisers are called as methods.
    module.add_class(kit::ClassBuilder<core::BacktestFoldResult>("BacktestFoldResult")
                         .getter<fold_result_fold>("fold")
                         .getter<fold_result_metrics>("metrics")
                         .getter<fold_result_predictions>("predictions")
                         .method<fold_result_to_json>("to_json"));
    module.add_class(kit::ClassBuilder<core::BacktestResult>("BacktestResult")
                         .getter<backtest_folds>("folds")
                         .getter<backtest_metrics>("metrics")
                         .method<backtest_to_json>("to_json"));
}

}  // namespace ferrolinde::py::forecasting
