#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "geostats/point.hpp"

namespace ferrolinde::geostats {

// The first pair (i, j), i < j, in (i, j) order whose points are duplicates: exactly equal (-0.0
// and +0.0 alike) when `tolerance` is 0, else at Euclidean distance sqrt(dx^2 + dy^2) <= tolerance.
// Both searches hash the points (exact values, or a grid of cells twice the tolerance wide) so that
// only nearby points are compared, in double precision: the answer is the one an exhaustive scan
// over all pairs gives.
std::optional<std::pair<std::size_t, std::size_t>> first_duplicate_pair(std::span<const Point> points, double tolerance);

}  // namespace ferrolinde::geostats
