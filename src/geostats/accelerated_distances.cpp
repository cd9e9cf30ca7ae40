/*
 * Prepares point sets for the accelerator's pairwise squared-distance kernel and bounds its work:
 * a size test, a shared centre, centred single-precision rows, the dispatch itself and a tile
 * height.
 */
#include "geostats/accelerated_distances.hpp"

#include <algorithm>

#include "accelerator/operations.hpp"
#include "geostats/geostats_error.hpp"

namespace ferrolinde::geostats {

bool reaches_accelerated_size(std::size_t left, std::size_t right) {
    std::size_t product = 0;
    // An overflowing product is certainly far above 16384, so it counts as reached.
    if (__builtin_mul_overflow(left, right, &product)) return true;
    return product >= minimum_accelerated_pairs;
}

Point centre_of(std::span<const Point> points) {
    if (points.empty()) return {};
    Point low = points.front();
    Point high = points.front();
    for (const Point& point : points) {
        low = Point{std::min(low.x, point.x), std::min(low.y, point.y)};
        high = Point{std::max(high.x, point.x), std::max(high.y, point.y)};
    }
    // Example: x from 10 to 30 and y from −4 to 4 give the centre (20, 0).
    return Point{0.5 * low.x + 0.5 * high.x, 0.5 * low.y + 0.5 * high.y};
}

std::vector<std::vector<float>> centred_f32_rows(std::span<const Point> points, Point centre) {
    std::vector<std::vector<float>> rows(points.size());
    for (std::size_t row = 0; row < points.size(); ++row) {
        // The subtraction is done in double before narrowing, so only the small offset is rounded
        // to float.
        rows[row] = {static_cast<float>(points[row].x - centre.x), static_cast<float>(points[row].y - centre.y)};
    }
    return rows;
}

std::vector<std::vector<float>> accelerated_squared_distances(const accelerator::BackendSelection& selection,
                                                              std::span<const std::vector<float>> left,
                                                              std::span<const std::vector<float>> right) {
    return on_accelerator([&] { return accelerator::dispatch_pairwise_squared_distances(selection, left, right); });
}

std::size_t tile_rows(std::size_t columns) {
    // 2^22, that is 4,194,304 values a tile.
    constexpr std::size_t tile_values = std::size_t{1} << 22;
    // Example: 1000 columns give 4194 rows; zero columns count as one, and the result is at least
    // 1, so a caller's tile loop always advances.
    return std::max<std::size_t>(1, tile_values / std::max<std::size_t>(1, columns));
}

}  // namespace ferrolinde::geostats
