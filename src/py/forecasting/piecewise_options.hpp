#pragma once

// The option texts of PiecewiseLinearSeasonalForecaster. Each is normalised (trimmed, ASCII
// lower-cased, '-' as '_') and matched; the empty text gives the option's first value. A refused
// text raises ValueError naming the option and the normalised text ("growth must be 'linear',
// 'flat', or 'logistic', got exp_growth"); component modes use the shared component-mode parser
// (kit::parse_component_mode), whose message shows the text quoted.

#include <string_view>

#include "core/forecasting/piecewise/config.hpp"

namespace ferrolinde::py::forecasting {

core::PiecewiseLinearGrowth parse_growth(std::string_view text);
core::PiecewiseLinearFitLoss parse_fit_loss(std::string_view text);
core::PiecewiseLinearRegressorStandardization parse_regressor_standardization(std::string_view text);
core::PiecewiseLinearTrendUncertaintyPolicy parse_trend_uncertainty_policy(std::string_view text);

}  // namespace ferrolinde::py::forecasting
