#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ferrolinde::geostats {

// A directed trip: origin latitude, origin longitude, destination latitude, destination longitude,
// used as planar coordinates.
using Lane = std::array<double, 4>;

// Which endpoints are paired: origin with origin (forward), origin with destination (crossed, which
// finds lanes running the other way), or the smaller of the two.
enum class LaneDistanceMode : std::uint8_t { Forward, Crossed, Minimum };

// ASCII letters lower-cased (nothing trimmed): "forward"/"endpoint", "crossed"/"reverse",
// "minimum"/"min"; anything else is refused.
LaneDistanceMode parse_lane_distance_mode(std::string_view text);

// The distance from lane `a` (the row) to lane `b` (the column).
double lane_distance(const Lane& a, const Lane& b, LaneDistanceMode mode, double origin_weight,
                     double destination_weight);

// Entry (i, j) = lane_distance(lane i, lane j) for every ordered pair, the diagonal included; the
// first failing entry in row order is reported, and then the first entry that overflowed to a
// non-finite distance ("directional lane distance is not finite for lanes {i} and {j}"). An empty
// list gives an empty matrix whatever the weights.
std::vector<std::vector<double>> directional_lane_distance_matrix(std::span<const Lane> lanes, LaneDistanceMode mode,
                                                                  double origin_weight, double destination_weight);

}  // namespace ferrolinde::geostats
