/*
 * Registers the kriging forecaster classes by passing the module straight to the forecasting
 * namespace's registration function.
 */
#include "py/families.hpp"
#include "py/forecasting/kriging_family.hpp"

namespace ferrolinde::py {

void register_kriging_forecasting(kit::ModuleBuilder& module) { forecasting::register_kriging_classes(module); }

}  // namespace ferrolinde::py
