/*
 * Adds the geostatistics functions, the NearestNeighborGPRegressor class and the kriging
 * functions, in that order, to one module builder.
 */
#include "py/families.hpp"
#include "py/geo/geostats.hpp"

namespace ferrolinde::py {

void register_geostats(kit::ModuleBuilder& module) {
    geostats_bindings::register_geostats_functions(module);
    geostats_bindings::register_nearest_neighbor_gp(module);
    geostats_bindings::register_kriging_functions(module);
}

}  // namespace ferrolinde::py
