/*
 * Maps a JSON value to the three result lists through their JSON conversion, without result
 * validation.
 */
#include "core/forecasting/prediction_json.hpp"
#include "core/forecasting/result.hpp"

namespace ferrolinde::core {

ForecastResultParts ForecastResult::from_list_form(const json::Value& value) {
    return json::from_value<ForecastResultParts>(value);
}

}  // namespace ferrolinde::core
