#pragma once

// The boosted lag forecaster family's test-only hooks: the feature rows of a lag configuration,
// which no class exposes, for comparison with independent window computations.

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py::forecasting {

void register_lag_testing(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::forecasting
