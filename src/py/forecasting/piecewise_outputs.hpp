/*
 * Declares the Python-facing output methods of the piecewise forecaster. Each takes the fitted
 * model by const reference and returns an owned Python object. All but the history-components
 * method also read their keyword arguments from a kit::Call.
 */
#pragma once

// The output methods of PiecewiseLinearSeasonalForecaster (piecewise_outputs.cpp).

#include "core/forecasting/piecewise/forecaster.hpp"
#include "py/kit/call.hpp"
#include "py/kit/native.hpp"

namespace ferrolinde::py::forecasting {

kit::Owned piecewise_predict(const core::PiecewiseLinearSeasonalForecaster& model, kit::Call& call);
kit::Owned piecewise_samples_json(const core::PiecewiseLinearSeasonalForecaster& model, kit::Call& call);
kit::Owned piecewise_quantiles_json(const core::PiecewiseLinearSeasonalForecaster& model, kit::Call& call);
kit::Owned piecewise_components_json(const core::PiecewiseLinearSeasonalForecaster& model, kit::Call& call);
kit::Owned piecewise_history_components_json(const core::PiecewiseLinearSeasonalForecaster& model);

}  // namespace ferrolinde::py::forecasting
