#pragma once

// The kriging forecaster classes (src/py/forecasting/kriging_*.cpp).

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py::forecasting {

void register_kriging_classes(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::forecasting
