#include "geostats/lane_distance.hpp"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "geostats/geostats_error.hpp"

namespace ferrolinde::geostats {

LaneDistanceMode parse_lane_distance_mode(std::string_view text) {
    std::string lowered(text);
    for (char& character : lowered) {
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    }
    if (lowered == "forward" || lowered == "endpoint") return LaneDistanceMode::Forward;
    if (lowered == "crossed" || lowered == "reverse") return LaneDistanceMode::Crossed;
    if (lowered == "minimum" || lowered == "min") return LaneDistanceMode::Minimum;
    throw_invalid_input("directional lane distance mode must be forward, crossed, or minimum");
}

double lane_distance(const Lane& a, const Lane& b, LaneDistanceMode mode, double origin_weight,
                     double destination_weight) {
    bool valid = std::isfinite(origin_weight) && origin_weight >= 0.0 && std::isfinite(destination_weight) &&
                 destination_weight >= 0.0;
    for (std::size_t position = 0; position < 4; ++position) {
        valid = valid && std::isfinite(a[position]) && std::isfinite(b[position]);
    }
    if (!valid) throw_invalid_input("lane coordinates and endpoint weights must be finite, with non-negative weights");
    // hypot avoids the intermediate overflow of squaring large differences.
    const double origins = std::hypot(a[0] - b[0], a[1] - b[1]);
    const double destinations = std::hypot(a[2] - b[2], a[3] - b[3]);
    const double origin_to_destination = std::hypot(a[0] - b[2], a[1] - b[3]);
    const double destination_to_origin = std::hypot(a[2] - b[0], a[3] - b[1]);
    const double forward = destinations * destination_weight + origins * origin_weight;
    const double crossed = destination_weight * destination_to_origin + origin_weight * origin_to_destination;
    switch (mode) {
        case LaneDistanceMode::Forward:
            return forward;
        case LaneDistanceMode::Crossed:
            return crossed;
        case LaneDistanceMode::Minimum:
            return forward < crossed ? forward : crossed;
    }
    return forward;
}

std::vector<std::vector<double>> directional_lane_distance_matrix(std::span<const Lane> lanes, LaneDistanceMode mode,
                                                                  double origin_weight, double destination_weight) {
    const std::size_t n = lanes.size();
    // Every entry fails for the same reasons (a bad weight, or a bad coordinate of either lane), so
    // the first failure in row order is found before the rows are spread over the pool.
    for (const Lane& lane : lanes) lane_distance(lane, lane, mode, origin_weight, destination_weight);
    std::vector<std::vector<double>> matrix(n, std::vector<double>(n));
    // Finite coordinates and weights can still overflow (a difference of ±1e308, a weight of
    // 1e308): such an entry is refused, the first one in row order, rather than returned as inf.
    std::vector<std::size_t> overflow_column(n, n);
    base::parallel_for(n, 8, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            base::check_interrupt();
            for (std::size_t column = 0; column < n; ++column) {
                const double distance = lane_distance(lanes[row], lanes[column], mode, origin_weight, destination_weight);
                if (!std::isfinite(distance) && overflow_column[row] == n) overflow_column[row] = column;
                matrix[row][column] = distance;
            }
        }
    });
    for (std::size_t row = 0; row < n; ++row) {
        if (overflow_column[row] != n) {
            throw_invalid_input(
                fmt::format("directional lane distance is not finite for lanes {} and {}", row, overflow_column[row]));
        }
    }
    return matrix;
}

}  // namespace ferrolinde::geostats
