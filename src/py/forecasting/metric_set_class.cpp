// ForecastMetricSet: the accuracy figures of a forecast. Made by scoring a ForecastResult against
// actual values (`evaluate`), read from backtests, or built from given values (stored unchecked).

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "core/forecasting/backtest_json.hpp"
#include "core/forecasting/metrics.hpp"
#include "core/forecasting/result.hpp"
#include "py/forecasting/evaluation_family.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using ActualTuple = std::tuple<std::string, std::string, std::uint64_t, double>;

// Timestamps are parsed in fixed chunks on the pool; a chunk stops at its first refusal, and the
// refusal of the lowest row is reported, so the error does not depend on the number of workers.
constexpr std::size_t kParseGrain = 1024;

// Parses every (series_id, timestamp, horizon, value) tuple into a ForecastActual in parallel,
// taking the tuples by value because their series ids are moved out. Each chunk writes only its
// own refusal slot, so no lock is needed. After all chunks finish, the slots are scanned in chunk
// order: 3000 rows make 3 chunks, and failures at rows 2500 and 100 rethrow the one from row 100.
std::vector<core::ForecastActual> parse_actuals(std::vector<ActualTuple> tuples) {
    std::vector<core::ForecastActual> actuals(tuples.size());
    std::vector<std::exception_ptr> refusals(base::chunk_count(tuples.size(), kParseGrain));
    base::parallel_for(tuples.size(), kParseGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            auto& [series_id, timestamp, horizon, value] = tuples[index];
            try {
                actuals[index] = core::ForecastActual{std::move(series_id), core::parse_forecast_timestamp(timestamp),
                                                      horizon, value};
            } catch (...) {
                // begin / kParseGrain is the chunk's slot; for example, begin 2048 gives slot 2.
                refusals[begin / kParseGrain] = std::current_exception();
                // The rest of the chunk is skipped and its entries stay default-constructed, but
                // the rethrow below discards the whole vector.
                return;
            }
        }
    });
    for (const std::exception_ptr& refusal : refusals) {
        if (refusal) std::rethrow_exception(refusal);
    }
    return actuals;
}

// Copies the seven values exactly as given; only mase may be None.
core::ForecastMetricSet make_metric_set(kit::Call& call) {
    core::ForecastMetricSet metrics;
    metrics.mae = call.get("mae", kit::to_f64);
    metrics.rmse = call.get("rmse", kit::to_f64);
    metrics.normalized_rmse = call.get("normalized_rmse", kit::to_f64);
    metrics.wape = call.get("wape", kit::to_f64);
    metrics.smape = call.get("smape", kit::to_f64);
    metrics.bias = call.get("bias", kit::to_f64);
    metrics.mase = call.get("mase", kit::optional(kit::to_f64));
    return metrics;
}

// The static evaluate entry delegates to evaluate_forecast_metrics and wraps the result.
kit::Owned evaluate(kit::Call& call) { return kit::wrap(evaluate_forecast_metrics(call)); }

kit::Owned to_json(const core::ForecastMetricSet& metrics) { return kit::to_py(core::forecast_metric_set_json(metrics)); }

kit::Owned mae(const core::ForecastMetricSet& metrics) { return kit::to_py(metrics.mae); }
kit::Owned rmse(const core::ForecastMetricSet& metrics) { return kit::to_py(metrics.rmse); }
kit::Owned normalized_rmse(const core::ForecastMetricSet& metrics) { return kit::to_py(metrics.normalized_rmse); }
kit::Owned wape(const core::ForecastMetricSet& metrics) { return kit::to_py(metrics.wape); }
kit::Owned smape(const core::ForecastMetricSet& metrics) { return kit::to_py(metrics.smape); }
kit::Owned bias(const core::ForecastMetricSet& metrics) { return kit::to_py(metrics.bias); }
kit::Owned mase(const core::ForecastMetricSet& metrics) { return kit::to_py(metrics.mase); }

}  // namespace

// Converts the forecast, the actual rows, the optional training rows and the optional MASE
// seasonality with the lock held. It then parses the timestamps and matches forecasts to actuals
// without the lock.
core::ForecastMetricSet evaluate_forecast_metrics(kit::Call& call) {
    const auto actual_rows = kit::list_of(rows::tuple_of(kit::to_str, kit::to_str, kit::to_u64, kit::to_f64));
    // Shared handle, so the forecast outlives the lock-free section that dereferences it.
    const kit::Shared<core::ForecastResult> forecast = call.get("forecast", kit::shared<core::ForecastResult>);
    std::vector<ActualTuple> actuals = call.get("actuals", actual_rows);
    std::optional<std::vector<ActualTuple>> training = call.get("training_actuals", kit::optional(actual_rows));
    const std::optional<std::uint64_t> seasonality = call.get("mase_seasonality", kit::optional(kit::to_u64));
    return kit::without_gil([&] {
        const std::vector<core::ForecastActual> parsed = parse_actuals(std::move(actuals));
        // Without training_actuals the history is an empty vector rather than an absent one; the
        // seasonality is passed through unchanged, None included.
        const std::vector<core::ForecastActual> history =
            training ? parse_actuals(std::move(*training)) : std::vector<core::ForecastActual>{};
        return core::match_forecasts_to_actuals(*forecast, parsed, history, seasonality);
    });
}

// to_json and the getters read the stored fields directly, so a set built from given values
// reports them as given.
void register_metric_set_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<core::ForecastMetricSet>("ForecastMetricSet")
                         .constructor<make_metric_set>()
                         .static_method<evaluate>("evaluate", "forecast, actuals, training_actuals=None, mase_seasonality=None")
                         .method<to_json>("to_json")
                         .getter<mae>("mae")
                         .getter<rmse>("rmse")
                         .getter<normalized_rmse>("normalized_rmse")
                         .getter<wape>("wape")
                         .getter<smape>("smape")
                         .getter<bias>("bias")
                         .getter<mase>("mase"));
}

}  // namespace ferrolinde::py::forecasting
