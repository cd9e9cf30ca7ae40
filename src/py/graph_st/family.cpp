/*
 * Registers the graph temporal frame class first, then the graph forecaster classes.
 */
#include "py/graph_st/family.hpp"

namespace ferrolinde::py {

void register_graph_st(kit::ModuleBuilder& module) {
    graph_st::register_frame_class(module);
    graph_st::register_forecaster_classes(module);
}

}  // namespace ferrolinde::py
