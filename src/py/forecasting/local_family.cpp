/*
 * Registers the statistical forecaster classes on the module in a fixed order: the naive, theta,
 * ETS and ARIMA groups.
 */
#include "py/forecasting/local_family.hpp"

#include "py/families.hpp"

namespace ferrolinde::py {

void register_local_forecasting(kit::ModuleBuilder& module) {
    forecasting::register_naive_classes(module);
    forecasting::register_theta_classes(module);
    forecasting::register_ets_class(module);
    forecasting::register_arima_classes(module);
}

}  // namespace ferrolinde::py
