/*
 * Registers the AutoStatsBank class on the module, then the WeightedEnsembleForecaster class.
 */
#include "py/forecasting/ensemble_family.hpp"

#include "py/families.hpp"

namespace ferrolinde::py {

void register_ensemble_forecasting(kit::ModuleBuilder& module) {
    forecasting::register_autostats_class(module);
    forecasting::register_weighted_ensemble_class(module);
}

}  // namespace ferrolinde::py
