// The forecast metric module functions: WRMSSE and its scale, the equal-weight aggregate of level
// WRMSSE values, the competition metrics, forecast_evaluate_metrics and the frequency parser.
// Each converts its arguments with the interpreter lock held and runs its metric without it; the
// JSON results are built inside the section, their row objects in parallel.

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "core/forecasting/backtest_json.hpp"
#include "core/forecasting/frequency.hpp"
#include "core/forecasting/metrics.hpp"
#include "core/metrics/competition.hpp"
#include "py/forecasting/evaluation_family.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/gil.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using kit::Call;
using kit::Owned;

// Small key-sorted row objects; a chunk of this many keeps the pool's overhead below the work.
constexpr std::size_t kRowGrain = 256;

// Builds one JSON value per row on the pool, in chunks of kRowGrain indices, and wraps the results
// as a JSON array with one element per index. Both rows and build are captured by reference, and
// the same build object is called from every chunk, so build must not change shared state.
template <class Row, class Build>
json::Value rows_array(const std::vector<Row>& rows, Build build) {
    return json::Value(base::parallel_map<json::Value>(rows.size(), kRowGrain, [&](std::size_t index) {
        return build(rows[index]);
    }));
}

// (series_id, train, actual, forecast, weight) tuples.
std::vector<core::WrmsseSeries> to_wrmsse_series(kit::Borrowed object) {
    // The whole list is converted before any WrmsseSeries is built, so one malformed tuple fails
    // the call before anything is scored.
    auto tuples = kit::list_of(
        rows::strict_tuple_of(kit::to_str, kit::to_f64_list, kit::to_f64_list, kit::to_f64_list, kit::to_f64))(object);
    std::vector<core::WrmsseSeries> series;
    series.reserve(tuples.size());
    // The converted strings and vectors are moved into each series, since the tuples are dropped
    // on return.
    for (auto& [series_id, train, actual, forecast, weight] : tuples) {
        series.push_back(core::WrmsseSeries{std::move(series_id), std::move(train), std::move(actual),
                                            std::move(forecast), weight});
    }
    return series;
}

// (level name, WRMSSE) pairs.
std::vector<std::pair<std::string, double>> to_level_scores(kit::Borrowed object) {
    // Same pattern as to_wrmsse_series: the list is converted whole, then each (level, value) pair
    // is moved into the result in input order.
    auto tuples = kit::list_of(rows::strict_tuple_of(kit::to_str, kit::to_f64))(object);
    std::vector<std::pair<std::string, double>> scores;
    scores.reserve(tuples.size());
    for (auto& [level, value] : tuples) scores.emplace_back(std::move(level), value);
    return scores;
}

// Reads series and seasonal_period with the lock held, then scores and serialises without it. It
// returns JSON text rather than a Python object, with the per-series rows under "series" and the
// total under "wrmsse".
Owned wrmsse_value(Call& call) {
    const std::vector<core::WrmsseSeries> series = call.get("series", to_wrmsse_series);
    const std::uint64_t period = call.get("seasonal_period", kit::to_u64);
    const std::string text = kit::without_gil([&] {
        const core::WrmsseResult result = core::weighted_rmsse(series, period);
        json::Value::Object document;
        // One row object per scored series, each built independently on the pool through
        // rows_array.
        document.emplace("series", rows_array(result.series, [](const core::WrmsseSeriesScore& score) {
                             json::Value::Object row;
                             row.emplace("contribution", score.contribution);
                             row.emplace("normalized_weight", score.normalized_weight);
                             row.emplace("rmsse", score.rmsse);
                             row.emplace("scale", score.scale);
                             row.emplace("series_id", score.series_id);
                             row.emplace("weight", score.weight);
                             return json::Value(std::move(row));
                         }));
        document.emplace("wrmsse", result.wrmsse);
        // Serialising inside the section leaves only the Python string conversion for when the
        // lock is held again.
        return forecast_json_text(json::Value(std::move(document)));
    });
    return kit::to_py(text);
}

// Unlike wrmsse_value, this returns a bare number: the scale computed from train alone at the
// given period.
Owned rmsse_scale_value(Call& call) {
    const std::vector<double> train = call.get("train", kit::to_f64_list);
    const std::uint64_t period = call.get("seasonal_period", kit::to_u64);
    return kit::to_py(kit::without_gil([&] { return core::rmsse_scale(train, period); }));
}

// Reads the (level, WRMSSE) pairs and returns JSON text with one row per level under "levels" and
// the aggregate under "wrmsse"; the aggregation and serialisation run without the lock.
Owned aggregate_equal_level_wrmsse_value(Call& call) {
    const auto scores = call.get("level_scores", to_level_scores);
    const std::string text = kit::without_gil([&] {
        const core::AggregateWrmsse aggregate = core::aggregate_equal_level_wrmsse(scores);
        json::Value::Object document;
        document.emplace("levels", rows_array(aggregate.levels, [](const core::LevelWrmsseContribution& level) {
                             json::Value::Object row;
                             row.emplace("contribution", level.contribution);
                             row.emplace("level", level.level);
                             row.emplace("level_weight", level.level_weight);
                             row.emplace("wrmsse", level.wrmsse);
                             return json::Value(std::move(row));
                         }));
        document.emplace("wrmsse", aggregate.wrmsse);
        return forecast_json_text(json::Value(std::move(document)));
    });
    return kit::to_py(text);
}

Owned competition_forecast_metrics_value(Call& call) {
    const auto training = call.get("training_series", kit::to_f64_rows);
    const auto actuals = call.get("actuals", kit::to_f64_list);
    const auto forecasts = call.get("forecasts", kit::to_f64_list);
    const std::uint64_t seasonality = call.get("seasonality", kit::to_u64);
    const auto baseline_smape = call.get("baseline_smape", kit::optional(kit::to_f64));
    const auto baseline_mase = call.get("baseline_mase", kit::optional(kit::to_f64));
    // The two baselines go together or not at all: baseline_smape=0.1 with baseline_mase=None
    // raises ValueError before any metric is computed.
    if (baseline_smape.has_value() != baseline_mase.has_value()) {
        kit::throw_value_error("baseline_smape and baseline_mase must be provided together");
    }
    std::optional<core::CompetitionBaselines> baselines;
    // When baseline_smape is set, the check above guarantees baseline_mase is set too, so both can
    // be dereferenced; otherwise baselines stays empty and an empty optional is passed on.
    if (baseline_smape) baselines = core::CompetitionBaselines{*baseline_smape, *baseline_mase};
    const std::string text = kit::without_gil([&] {
        return core::competition_metrics_json(
            core::competition_forecast_metrics(training, actuals, forecasts, seasonality, baselines));
    });
    return kit::to_py(text);
}

// Same evaluation as ForecastMetricSet.evaluate, exposed as a module function; the result is
// wrapped as a ForecastMetricSet object.
Owned forecast_evaluate_metrics(Call& call) { return kit::wrap(evaluate_forecast_metrics(call)); }

Owned forecast_parse_frequency(Call& call) {
    const std::string value = call.get("value", kit::to_str);
    // Returns the name of the parsed frequency, not the input text, so the caller sees the form
    // the parser settled on.
    return kit::to_py(core::frequency_name(core::parse_forecast_frequency(value)));
}

}  // namespace

// seasonal_period falls back to 1 in both WRMSSE entries when omitted, while
// competition_forecast_metrics_value requires seasonality and defaults only its two baselines.
void register_metric_functions(kit::ModuleBuilder& module) {
    module.function<wrmsse_value>("wrmsse_value", "series, seasonal_period=1");
    module.function<rmsse_scale_value>("rmsse_scale_value", "train, seasonal_period=1");
    module.function<aggregate_equal_level_wrmsse_value>("aggregate_equal_level_wrmsse_value", "level_scores");
    module.function<competition_forecast_metrics_value>(
        "competition_forecast_metrics_value",
        "training_series, actuals, forecasts, seasonality, baseline_smape=None, baseline_mase=None");
    module.function<forecast_evaluate_metrics>("forecast_evaluate_metrics",
                                               "forecast, actuals, training_actuals=None, mase_seasonality=None");
    module.function<forecast_parse_frequency>("forecast_parse_frequency", "value");
}

}  // namespace ferrolinde::py::forecasting
