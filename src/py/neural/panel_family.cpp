#include "py/neural/panel_family.hpp"

namespace ferrolinde::py {

void register_neural_forecasters(kit::ModuleBuilder& module) { neural_panel::register_panel_class(module); }

}  // namespace ferrolinde::py
