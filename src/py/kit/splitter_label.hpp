#pragma once

#include <string>

#include "core/tree/split.hpp"

namespace ferrolinde::py::kit {

// The option text of a splitter, as the estimators' `splitters` option lists it after a model is
// loaded: "auto", "axis", "axis_histogram:{bins}", "diagonal_2d", "gaussian_2d", "periodic_time"
// (a period of 24), "periodic:{period}" (shortest plain decimal: 168, 12.5), "sparse_set".
std::string splitter_option_label(const core::SplitterKind& splitter);

}  // namespace ferrolinde::py::kit
