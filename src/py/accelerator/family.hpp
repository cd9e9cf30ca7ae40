#pragma once

// The accelerator binding family: the kernel functions and the report functions of the compute
// accelerator, with the deep family's backend listing and probe.

#include "py/families.hpp"

namespace ferrolinde::py {

namespace accelerator_family {

void register_kernel_functions(kit::ModuleBuilder& module);
void register_report_functions(kit::ModuleBuilder& module);

}  // namespace accelerator_family

}  // namespace ferrolinde::py
