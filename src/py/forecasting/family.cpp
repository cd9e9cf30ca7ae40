/*
 * Registers the ForecastFrame class and then the ForecastResult class on the module.
 */
#include "py/forecasting/family.hpp"

#include "py/families.hpp"

namespace ferrolinde::py {

void register_forecasting(kit::ModuleBuilder& module) {
    forecasting::register_frame_class(module);
    forecasting::register_result_class(module);
}

}  // namespace ferrolinde::py
