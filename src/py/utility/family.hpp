#pragma once

// The utility binding family: the model manifest, categorical encoding and feature-schema
// validation, and the rank-bucket and portfolio metrics.

#include "py/families.hpp"

namespace ferrolinde::py {

namespace utility_family {

void register_manifest_functions(kit::ModuleBuilder& module);
void register_categorical_functions(kit::ModuleBuilder& module);
void register_rank_functions(kit::ModuleBuilder& module);

}  // namespace utility_family

}  // namespace ferrolinde::py
