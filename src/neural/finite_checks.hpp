#pragma once

// The neural library's finiteness checks of what its trainers produce and its readers take.
//
// A training step that overflows (a huge learning rate, a prior strength near the largest double)
// leaves non-finite weights, and every later output of such a model is NaN. Each trainer therefore
// checks its fitted values before it hands them back and fails with "{model} fit produced
// non-finite {what}" (the form the graph forecasters use), so nothing of the kind is installed.
// Readers use the same test on the stored numbers that prediction uses; the nested test itself is
// the accelerator's `all_finite_nested`.

#include <string_view>

#include "accelerator/checks.hpp"

namespace ferrolinde::neural {

// Throws InvalidArgument "{model} fit produced non-finite {what}" unless `finite`.
void require_finite_fit(bool finite, std::string_view model, std::string_view what);

}  // namespace ferrolinde::neural
