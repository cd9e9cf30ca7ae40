#pragma once

// The standalone embedding models: four link predictors, four graph regressors and the id
// embedding regressor. Each file adds its classes; register_standalone_models adds them all.

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py::standalone {

// StandaloneNode2VecLinkPredictor and the three GraphSAGE-family link predictors.
void add_link_predictor_classes(kit::ModuleBuilder& module);

// StandaloneNode2VecRegressor and the three GraphSAGE-family regressors.
void add_graph_regressor_classes(kit::ModuleBuilder& module);

// StandaloneNeuralEmbeddingRegressor.
void add_embedding_regressor_class(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::standalone
