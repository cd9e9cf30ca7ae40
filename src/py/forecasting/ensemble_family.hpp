#pragma once

// The bank and ensemble classes: AutoStatsBank (the classical expert bank over the default experts)
// and WeightedEnsembleForecaster (fixed-weight blend of copied forecaster objects, thread-bound).

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py::forecasting {

void register_autostats_class(kit::ModuleBuilder& module);
void register_weighted_ensemble_class(kit::ModuleBuilder& module);

// Test-only entries over the forecaster boxes, added to `_testing`.
void register_ensemble_testing(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::forecasting
