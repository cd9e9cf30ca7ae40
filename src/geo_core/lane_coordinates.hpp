#pragma once

// The coordinate rows of origin-destination lanes, as the market panel frame takes them.

#include <array>
#include <span>
#include <vector>

namespace ferrolinde::geo_core {

// origin_x, origin_y, destination_x, destination_y.
using LaneCoordinateRow = std::array<double, 4>;

// Every row, in order, as a lane coordinate row; a row of any length but four fails with "each
// coordinate row must contain origin_x, origin_y, destination_x, destination_y" and nothing is kept.
std::vector<LaneCoordinateRow> market_coordinate_rows(std::span<const std::vector<double>> rows);

}  // namespace ferrolinde::geo_core
