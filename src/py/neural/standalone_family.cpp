/*
 * Registers the embedding regressor, then the graph regressors, then the link predictors.
 */
#include "py/families.hpp"
#include "py/neural/standalone_classes.hpp"

namespace ferrolinde::py {

void register_standalone_models(kit::ModuleBuilder& module) {
    standalone::add_embedding_regressor_class(module);
    standalone::add_graph_regressor_classes(module);
    standalone::add_link_predictor_classes(module);
}

}  // namespace ferrolinde::py
