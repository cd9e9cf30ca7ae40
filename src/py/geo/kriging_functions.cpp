// The kriging utilities and the kriging variogram functions.

#include "py/geo/geostats.hpp"

namespace ferrolinde::py::geostats_bindings {

void register_kriging_functions(kit::ModuleBuilder& module) {}

}  // namespace ferrolinde::py::geostats_bindings
