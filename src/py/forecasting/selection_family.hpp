#pragma once

// The candidate-selection and sequence-tool module functions: candidate choice and guards,
// candidate generators, validation cutoffs and ensemble weights (candidate_functions.cpp), and the
// sequence blend, validation, state-space, reference-path and out-of-fold functions
// (sequence_functions.cpp). Each copies its arguments, runs its operation with the interpreter
// lock released and converts the result.

#include <map>
#include <string>

#include "py/kit/module_builder.hpp"

namespace ferrolinde::py::forecasting {

void register_candidate_functions(kit::ModuleBuilder& module);
void register_sequence_functions(kit::ModuleBuilder& module);

// The test-only gating entry of the submodule `_testing`.
void register_selection_testing(kit::ModuleBuilder& module);

// A dict from the map, its keys inserted in the map's byte order.
kit::Owned to_py_dict(const std::map<std::string, double>& values);

}  // namespace ferrolinde::py::forecasting
