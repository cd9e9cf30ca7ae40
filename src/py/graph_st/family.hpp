#pragma once

// The graph and market forecaster family: the graph temporal frame class, the graph forecaster
// classes that take it, and the market panel frame with the market structure forecaster.

#include "py/families.hpp"

namespace ferrolinde::py::graph_st {

void register_frame_class(kit::ModuleBuilder& module);

// DCRNNForecaster, STAEformerForecaster, GraphWaveNetForecaster and PropagationDelayGraphForecaster.
void register_forecaster_classes(kit::ModuleBuilder& module);

// MarketPanelFrame and MarketStructureForecaster (market_classes.cpp).
void register_market_classes(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::graph_st
