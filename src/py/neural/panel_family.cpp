/*
 * Registers the panel forecaster, then its lane variant, then the N-BEATS and N-HiTS classes.
 */
#include "py/neural/panel_family.hpp"

namespace ferrolinde::py {

void register_neural_forecasters(kit::ModuleBuilder& module) {
    neural_panel::register_panel_class(module);
    neural_panel::register_lane_class(module);
    neural_panel::register_block_forecaster_classes(module);
}

}  // namespace ferrolinde::py
