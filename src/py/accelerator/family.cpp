/*
 * Registers the accelerator family's report functions, then its kernel functions, on one module.
 */
#include "py/accelerator/family.hpp"

namespace ferrolinde::py {

void register_accelerator(kit::ModuleBuilder& module) {
    accelerator_family::register_report_functions(module);
    accelerator_family::register_kernel_functions(module);
}

}  // namespace ferrolinde::py
