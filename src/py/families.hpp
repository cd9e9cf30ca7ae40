#pragma once

// The registration hooks of the binding families. Each adds its functions and classes to the
// builder; the module body then registers them in the module's fixed order. A family that is built
// adds its hook here and one line to `register_families` in module.cpp.

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py {

// The test-only submodule `_testing`, created only when FERROLINDE_TESTING=1 at import.
void register_testing(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py
