#pragma once

// The spatial regression family: the weights class built from triplets and the four regressor
// classes (spatial lag, spatial error, spatial Durbin, spatial two-stage least squares).

#include "geo_core/spatial_weights.hpp"
#include "py/families.hpp"

namespace ferrolinde::py::spatial {

// The value of a `SpatialWeights` object. The record is wrapped because one native type belongs
// to one Python class, and `GeoSpatialWeights` holds the same record.
struct RegressionWeights {
    geo_core::SpatialWeights weights;
};

void register_weights_class(kit::ModuleBuilder& module);
void register_regressor_classes(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::spatial
