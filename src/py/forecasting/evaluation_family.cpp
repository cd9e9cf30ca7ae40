/*
 * Registers the evaluation classes and module functions in a fixed order, starting with the metric
 * set. Also provides forecast_json_text, which writes one JSON value to a string in compact style
 * with the forecast exponent sign.
 */
#include "py/forecasting/evaluation_family.hpp"

#include "core/forecasting/texts.hpp"
#include "json/json.hpp"
#include "py/families.hpp"

namespace ferrolinde::py {

namespace forecasting {

// The writer appends to out, which starts empty, so the returned text is exactly this one value.
std::string forecast_json_text(const json::Value& value) {
    std::string out;
    json::Writer writer(out, json::Style::Compact, core::kForecastExponentSign);
    json::ValueKind::write(writer, value);
    return out;
}

}  // namespace forecasting

void register_forecast_evaluation(kit::ModuleBuilder& module) {
    forecasting::register_metric_set_class(module);
    forecasting::register_fold_classes(module);
    forecasting::register_splitter_class(module);
    forecasting::register_backtester_class(module);
    forecasting::register_metric_functions(module);
    forecasting::register_reconciliation_functions(module);
}

}  // namespace ferrolinde::py
