#pragma once

// The neural forecaster family: NeuralPanelForecaster, its lane variant (which reuses the panel
// options of panel_options.hpp), N-BEATS and N-HiTS.

#include "py/families.hpp"

namespace ferrolinde::py::neural_panel {

void register_panel_class(kit::ModuleBuilder& module);

// LaneNeuralPanelForecaster (lane_class.cpp).
void register_lane_class(kit::ModuleBuilder& module);

// NBeatsForecaster and NHiTSForecaster (block_forecaster_classes.cpp).
void register_block_forecaster_classes(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::neural_panel
