#pragma once

// The probabilistic binding family: scores, the PIT histogram and the calibration report, the
// conformal residual quantiles, the conditional flow head and the diffusion scenarios.

#include "py/families.hpp"

namespace ferrolinde::py::prob_family {

void register_score_functions(kit::ModuleBuilder& module);
void register_conformal_functions(kit::ModuleBuilder& module);
void register_scenario_functions(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::prob_family
