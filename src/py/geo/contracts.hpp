#pragma once

// The geographic data-contract family: the classes that carry the contract records and the
// cross-validation split functions that take and return them.

#include "geo_core/spatial_weights.hpp"
#include "py/families.hpp"

namespace ferrolinde::py::geo_contracts {

// The value of a `GeoSpatialWeights` object. The weights record gets a wrapper of its own because
// one native type belongs to one Python class, and the spatial regressions' `SpatialWeights`
// class holds the same record.
struct GeoSpatialWeights {
    geo_core::SpatialWeights weights;
};

void register_index_classes(kit::ModuleBuilder& module);
void register_weights_class(kit::ModuleBuilder& module);
void register_manifest_class(kit::ModuleBuilder& module);
void register_split_functions(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::geo_contracts
