#pragma once

// Argument converters of the probabilistic functions. Float vectors take any sequence but a str;
// a C-contiguous float64 buffer (a NumPy array) is copied in one pass instead of item by item,
// which gives the same values.

#include <optional>
#include <vector>

#include "prob/diffusion_scenarios.hpp"
#include "prob/scores.hpp"
#include "py/kit/convert.hpp"

namespace ferrolinde::py::prob_family {

std::vector<double> to_values(kit::Borrowed object);

// A sequence of rows, each a float vector; a two-dimensional float64 array qualifies.
std::vector<std::vector<double>> to_value_rows(kit::Borrowed object);

inline std::optional<std::vector<double>> to_optional_values(kit::Borrowed object) {
    return kit::optional(to_values)(object);
}

// (alpha, lower, upper) tuples of exactly three items.
std::vector<prob::CentralInterval> to_intervals(kit::Borrowed object);

// (source, target, weight) tuples of exactly three items, the indices non-negative.
std::vector<prob::DiffusionEdge> to_edges(kit::Borrowed object);

}  // namespace ferrolinde::py::prob_family
