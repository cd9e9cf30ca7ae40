#pragma once

// The geometric feature family: feature rows of routes, bearings, local frames and anchors, the
// H3 / S2 cell helpers, and the weighted zone overlay.

#include <array>
#include <vector>

#include "py/families.hpp"
#include "py/kit/convert.hpp"

namespace ferrolinde::py::geo_features {

// A tuple of exactly two numbers as a pair of doubles: another type raises TypeError "'{}' object
// cannot be converted to 'PyTuple'", another length TypeError "expected tuple of length 2, but got
// tuple of length {}".
std::array<double, 2> to_point(kit::Borrowed object);
inline std::vector<std::array<double, 2>> to_points(kit::Borrowed object) { return kit::list_of(to_point)(object); }

void register_feature_functions(kit::ModuleBuilder& module);
void register_cell_functions(kit::ModuleBuilder& module);
void register_overlay_function(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::geo_features
