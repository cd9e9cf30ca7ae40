#pragma once

// The boosting family: FerrolindeRegressor, FerrolindeClassifier, FerrolindeRanker and
// QuantileRegressorSet, registered by `register_boosting` (families.hpp).

#include "py/families.hpp"

namespace ferrolinde::py::boosting {

void register_regressor(kit::ModuleBuilder& module);
void register_classifier(kit::ModuleBuilder& module);
void register_ranker(kit::ModuleBuilder& module);
void register_quantile_set(kit::ModuleBuilder& module);

}  // namespace ferrolinde::py::boosting
