#pragma once

// The statistical forecaster classes of the classical bank: NaiveForecaster,
// SeasonalNaiveForecaster, ThetaForecaster, OptimizedThetaForecaster, ETSForecaster,
// ArimaForecaster and AutoARIMAForecaster (statistical_classes.hpp holds what they share).

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py::forecasting {

void register_naive_classes(kit::ModuleBuilder& module);
void register_theta_classes(kit::ModuleBuilder& module);
void register_ets_class(kit::ModuleBuilder& module);
void register_arima_classes(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::forecasting
