#pragma once

// The relation-typed graph encoder classes, registered by the graph encoder family's hook beside
// GraphSageEncoder.

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py::graph_encoders {

// HeteroGraphSageEncoder (hetero_graphsage_encoder_class.cpp).
void add_hetero_graphsage_encoder_class(kit::ModuleBuilder& module);

// HinSageEncoder (hinsage_encoder_class.cpp).
void add_hinsage_encoder_class(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::graph_encoders
