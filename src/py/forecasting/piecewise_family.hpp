#pragma once

// The piecewise-linear seasonal forecaster's class (src/py/forecasting/piecewise_*.cpp).

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py::forecasting {

void register_piecewise_class(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::forecasting
