// ForecastResult: the Python face of every forecast. The constructor takes point predictions;
// `to_json` / `from_json` write and read the records table (and read the list form).

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/forecasting/result.hpp"
#include "py/forecasting/family.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using PredictionTuple = std::tuple<std::string, std::string, std::uint64_t, std::string, double>;

// The lock-free build: every timestamp parsed in order (the first failure ends it), then assembly.
core::ForecastResult build_result(std::vector<PredictionTuple> records) {
    // Runs without the interpreter lock; the records are owned native tuples, so their strings can
    // be moved into the predictions.
    std::vector<core::ForecastPrediction> predictions;
    predictions.reserve(records.size());
    for (auto& [series_id, timestamp, horizon, model, mean] : records) {
        // A timestamp that fails to parse throws and stops the build, and later records are never
        // looked at.
        predictions.push_back(core::ForecastPrediction{std::move(series_id), core::parse_forecast_timestamp(timestamp),
                                                       horizon, std::move(model), mean});
    }
    return core::ForecastResult::from_predictions(std::move(predictions));
}

core::ForecastResult make_result(kit::Call& call) {
    // Each prediction is a 5-tuple of series id, timestamp text, horizon, model name and mean; all
    // of them are converted under the lock before it is released for parsing.
    auto records = call.get("predictions", kit::list_of(rows::tuple_of(kit::to_str, kit::to_str, kit::to_u64,
                                                                        kit::to_str, kit::to_f64)));
    return kit::without_gil([&] { return build_result(std::move(records)); });
}

kit::Owned from_json(kit::Call& call) {
    const std::string text = call.get("value", kit::to_str);
    // The text is first copied out of Python into a std::string, so parsing can run without the
    // lock.
    core::ForecastResult result = kit::without_gil([&] { return core::ForecastResult::from_records_json(text); });
    return kit::wrap(std::move(result));
}

kit::Owned to_json(const core::ForecastResult& result) {
    std::string text = kit::without_gil([&] { return result.to_records_json(); });
    return kit::to_py(text);
}

kit::Owned columns(const core::ForecastResult& result) { return kit::to_py(result.columns()); }

kit::Owned predictions(const core::ForecastResult& result) {
    const std::vector<core::ForecastPrediction>& all = result.predictions();
    // kit::check turns a failed list allocation into a raised error. PyList_SET_ITEM steals the
    // item's reference, hence release().
    kit::Owned list = kit::check(PyList_New(static_cast<Py_ssize_t>(all.size())));
    for (std::size_t index = 0; index < all.size(); ++index) {
        const core::ForecastPrediction& p = all[index];
        // Timestamps are formatted back to text, so each tuple has the same field order as the
        // constructor's input tuples.
        kit::Owned item = kit::to_py_tuple(p.series_id, core::format_forecast_timestamp_seconds(p.timestamp),
                                           p.horizon, p.model, p.mean);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item.release());
    }
    return list;
}

}  // namespace

void register_result_class(kit::ModuleBuilder& module) {
    // Registers the constructor, from_json as a static method taking value, and three methods
    // without arguments.
    module.add_class(kit::ClassBuilder<core::ForecastResult>("ForecastResult")
                         .constructor<make_result>()
                         .static_method<from_json>("from_json", "value")
                         .method<to_json>("to_json")
                         .method<columns>("columns")
                         .method<predictions>("predictions"));
}

}  // namespace ferrolinde::py::forecasting
