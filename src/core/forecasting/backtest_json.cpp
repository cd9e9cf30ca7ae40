/*
 * Serializes each rolling-origin record to compact JSON text through one shared helper, so every
 * record is written with the same writer settings.
 */
#include "core/forecasting/backtest_json.hpp"

#include "core/forecasting/texts.hpp"

namespace ferrolinde::core {

namespace {

// Writes the value with the JSON kind the library picks by default for T, in compact style and
// with the forecast exponent-sign setting.
template <class T>
std::string compact_json(const T& value) {
    std::string out;
    json::Writer writer(out, json::Style::Compact, kForecastExponentSign);
    json::DefaultKind<T>::write(writer, value);
    return out;
}

}  // namespace

std::string forecast_fold_metadata_json(const ForecastFoldMetadata& metadata) { return compact_json(metadata); }
std::string forecast_fold_json(const ForecastFold& fold) { return compact_json(fold); }
std::string forecast_metric_set_json(const ForecastMetricSet& metrics) { return compact_json(metrics); }
std::string backtest_fold_result_json(const BacktestFoldResult& fold) { return compact_json(fold); }
std::string backtest_result_json(const BacktestResult& result) { return compact_json(result); }
std::string competition_metrics_json(const CompetitionMetrics& metrics) { return compact_json(metrics); }

}  // namespace ferrolinde::core
