#pragma once

// The validation objective of the intermittent-demand selection and of the automatic forecaster:
// the loss a holdout forecast is scored by.

#include <string_view>

namespace ferrolinde::core {

enum class ForecastObjective { Rmse, Wape, RmseWape };

// "rmse", "wape", "rmse_wape".
std::string_view forecast_objective_name(ForecastObjective objective) noexcept;

// An exact, case-sensitive match of the whole text: "rmse", "wape", and "rmse_wape" with its two
// spellings "rmse+wape" and "rmse-wape". Anything else: "unknown forecast objective {}; expected
// 'rmse', 'wape', or 'rmse_wape'" with the text unchanged.
ForecastObjective parse_forecast_objective(std::string_view text);

}  // namespace ferrolinde::core
