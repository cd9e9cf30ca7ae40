#pragma once

// The neural forecaster family: NeuralPanelForecaster (and, as they are built, the lane variant,
// N-BEATS and N-HiTS, which reuse the panel options of panel_options.hpp).

#include "py/families.hpp"

namespace ferrolinde::py::neural_panel {

void register_panel_class(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::neural_panel
