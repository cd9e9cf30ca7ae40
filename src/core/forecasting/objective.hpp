#pragma once

// The validation objective of the automatic forecaster: the metric its candidates are scored and
// gated by.

#include <cstdint>
#include <string_view>

namespace ferrolinde::core {

enum class ForecastObjective : std::uint8_t { Rmse, Wape, RmseWape };

// "rmse", "wape", "rmse_wape".
std::string_view forecast_objective_name(ForecastObjective objective);

// Exact match of the whole text: "rmse", "wape", and "rmse_wape" with its spellings "rmse+wape" and
// "rmse-wape". Anything else is CoreError::InvalidInput "unknown forecast objective {}; expected
// 'rmse', 'wape', or 'rmse_wape'" with the text as given.
ForecastObjective parse_forecast_objective(std::string_view text);

}  // namespace ferrolinde::core
