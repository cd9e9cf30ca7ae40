#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "geostats/point.hpp"

namespace ferrolinde::geostats {

// The geostatistics hand only squared distances to the accelerator, in single precision. The
// kernel expands |l|^2 + |r|^2 - 2 l.r, which cancels badly for projected coordinates far from
// the origin, so the points are first shifted (in double) by one common centre: distances do not
// change, only the rounding does.

inline constexpr std::uint64_t minimum_accelerated_pairs = 16384;

// left * right >= minimum_accelerated_pairs, a product that overflows counting as reached.
bool reaches_accelerated_size(std::size_t left, std::size_t right);

// The middle of the points' bounding box (the origin for an empty list), taken as half the minimum
// plus half the maximum so that it cannot overflow.
Point centre_of(std::span<const Point> points);

// Each point minus `centre`, narrowed to single precision, as one row of two values.
std::vector<std::vector<float>> centred_f32_rows(std::span<const Point> points, Point centre);

// Squared distances of every left row (outer) to every right row (inner) from the accelerator;
// its failure becomes InvalidInput with the accelerator's text.
std::vector<std::vector<float>> accelerated_squared_distances(const accelerator::BackendSelection& selection,
                                                              std::span<const std::vector<float>> left,
                                                              std::span<const std::vector<float>> right);

// Rows per dispatch so that one tile of `columns` columns holds about four million values, which
// keeps a tile's memory bounded whatever the number of points.
std::size_t tile_rows(std::size_t columns);

}  // namespace ferrolinde::geostats
