/*
 * Adds the feature, cell and overlay functions, in that order, to one module builder.
 */
#include "py/geo/features.hpp"

namespace ferrolinde::py {

void register_geo_features(kit::ModuleBuilder& module) {
    geo_features::register_feature_functions(module);
    geo_features::register_cell_functions(module);
    geo_features::register_overlay_function(module);
}

}  // namespace ferrolinde::py
