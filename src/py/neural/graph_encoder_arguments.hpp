#pragma once

// The argument and result forms shared by the graph encoder classes: edge lists of (source,
// target) tuples, node feature rows narrowed to single precision, and embedding rows widened back
// to Python floats.

#include <vector>

#include "neural/graphsage/graphsage_forward.hpp"
#include "neural/graphsage/graphsage_graph.hpp"
#include "py/kit/convert.hpp"

namespace ferrolinde::py::graph_encoders {

// Any sequence (not a str) of tuples of exactly two non-negative ints; a list or a NumPy row in
// place of a tuple, or a tuple of another length, is a TypeError.
std::vector<neural::GraphSageEdge> to_graph_edges(kit::Borrowed object);

// A sequence of sequences of numbers (a two-dimensional NumPy array row by row), each value
// narrowed to single precision: a magnitude beyond its range becomes an infinity.
neural::FloatRowList to_f32_rows(kit::Borrowed object);

// A new list of lists of Python floats.
kit::Owned float_rows_to_py(const neural::FloatRowList& rows);

// A new list of Python floats.
kit::Owned floats_to_py(const std::vector<float>& values);

// A Python float holding the single-precision value exactly (0.05 gives 0.05000000074505806).
inline kit::Owned f32_to_py(float value) { return kit::to_py(static_cast<double>(value)); }

}  // namespace ferrolinde::py::graph_encoders
