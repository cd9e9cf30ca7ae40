#pragma once

// The neural library's finiteness checks of what its trainers produce and its readers take.
//
// A training step that overflows (a huge learning rate, a prior strength near the largest double)
// leaves non-finite weights, and every later output of such a model is NaN. Each trainer therefore
// checks its fitted values before it hands them back and fails with "{model} fit produced
// non-finite {what}" (the form the graph forecasters use), so nothing of the kind is installed.
// Readers use the same test on the stored numbers that prediction uses.

#include <cmath>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "accelerator/checks.hpp"

namespace ferrolinde::neural {

// Every number of `values`, and of every nested vector of it, is finite.
template <class T>
bool all_finite_values(const std::vector<T>& values) {
    if constexpr (std::is_floating_point_v<T>) {
        return accelerator::all_finite(std::span<const T>(values));
    } else {
        for (const T& inner : values) {
            if (!all_finite_values(inner)) return false;
        }
        return true;
    }
}

// Throws InvalidArgument "{model} fit produced non-finite {what}" unless `finite`.
void require_finite_fit(bool finite, std::string_view model, std::string_view what);

}  // namespace ferrolinde::neural
