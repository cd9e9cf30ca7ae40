#pragma once

// The graph and market forecaster family: the graph temporal frame class (and, as they are built,
// the graph forecaster classes that take it).

#include "py/families.hpp"

namespace ferrolinde::py::graph_st {

void register_frame_class(kit::ModuleBuilder& module);

// DCRNNForecaster, STAEformerForecaster, GraphWaveNetForecaster and PropagationDelayGraphForecaster.
void register_forecaster_classes(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::graph_st
