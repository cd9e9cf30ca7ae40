#pragma once

// The geostatistics binding family: the geostatistics functions, the variogram functions, the
// kriging utilities and NearestNeighborGPRegressor. `register_geostats` (families.hpp) calls these.

#include <vector>

#include "geostats/point.hpp"
#include "py/kit/module_builder.hpp"
#include "py/kit/numpy.hpp"

namespace ferrolinde::py::geostats_bindings {

// A read-only (n, 2) float64 array as planar points: TypeError for another dimension count, dtype
// or layout, ValueError "coords must be a two-column array with shape (n, 2)" for another width.
kit::ArrayView coordinate_array(kit::Borrowed object);
std::vector<geostats::Point> points_from_array(const kit::ArrayView& array);

void register_geostats_functions(kit::ModuleBuilder& module);
void register_nearest_neighbor_gp(kit::ModuleBuilder& module);
void register_kriging_functions(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::geostats_bindings
