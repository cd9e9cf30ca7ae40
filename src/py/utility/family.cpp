/*
 * Registers the utility family's manifest, categorical and rank entries on one module, in that
 * order.
 */
#include "py/utility/family.hpp"

namespace ferrolinde::py {

void register_utility(kit::ModuleBuilder& module) {
    utility_family::register_manifest_functions(module);
    utility_family::register_categorical_functions(module);
    utility_family::register_rank_functions(module);
}

}  // namespace ferrolinde::py
