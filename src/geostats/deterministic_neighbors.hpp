#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "geostats/point.hpp"

namespace ferrolinde::geostats {

// For every target, in target order, the indices of its min(k, coords) nearest coordinate rows by
// planar squared distance (no anisotropy), ties to the lower index. `backend` absent means "cpu";
// on another backend, from 16384 target-coordinate pairs, the accelerator computes the distances
// in single precision (so nearly equal distances may tie there and come in index order).
std::vector<std::vector<std::size_t>> deterministic_neighbors(std::span<const Point> coords,
                                                              std::span<const Point> targets, std::size_t k,
                                                              std::optional<std::string_view> backend);

}  // namespace ferrolinde::geostats
