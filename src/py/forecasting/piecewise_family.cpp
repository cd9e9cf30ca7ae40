/*
 * Adds the piecewise forecaster's class to the module by forwarding to its registration.
 */
#include "py/forecasting/piecewise_family.hpp"

#include "py/families.hpp"

namespace ferrolinde::py {

void register_piecewise_forecasting(kit::ModuleBuilder& module) { forecasting::register_piecewise_class(module); }

}  // namespace ferrolinde::py
