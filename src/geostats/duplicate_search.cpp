#include "geostats/duplicate_search.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/interrupt.hpp"

namespace ferrolinde::geostats {

namespace {

// Rows hashed between two looks for a stop request.
constexpr std::size_t interrupt_rows = 4096;

struct Cell {
    std::int64_t x;
    std::int64_t y;
    bool operator==(const Cell&) const = default;
};

struct CellHash {
    std::size_t operator()(const Cell& cell) const noexcept {
        const auto x = static_cast<std::uint64_t>(cell.x);
        const auto y = static_cast<std::uint64_t>(cell.y);
        return static_cast<std::size_t>((x * 0x9E3779B97F4A7C15ull) ^ (y + 0x632BE59BD9B4E019ull + (x << 6) + (x >> 2)));
    }
};

// Exact equality with -0.0 == +0.0: the bit patterns of the values with zeros made positive.
Cell exact_key(Point point) {
    const double x = point.x == 0.0 ? 0.0 : point.x;
    const double y = point.y == 0.0 ? 0.0 : point.y;
    return Cell{std::bit_cast<std::int64_t>(x), std::bit_cast<std::int64_t>(y)};
}

// The grid cell of one coordinate; far-out coordinates share the outermost cells, which costs
// comparisons but never a missed pair, since every candidate is still measured exactly.
std::int64_t cell_of(double coordinate, double width) {
    constexpr double limit = 4611686018427387904.0;  // 2^62, so that neighbouring cells do not overflow
    const double position = std::floor(coordinate / width);
    if (!(position > -limit)) return -static_cast<std::int64_t>(limit);
    if (!(position < limit)) return static_cast<std::int64_t>(limit);
    return static_cast<std::int64_t>(position);
}

std::optional<std::pair<std::size_t, std::size_t>> first_exact_duplicate(std::span<const Point> points) {
    std::unordered_map<Cell, std::size_t, CellHash> seen;
    seen.reserve(points.size());
    for (std::size_t row = 0; row < points.size(); ++row) {
        if (row % interrupt_rows == 0) base::check_interrupt();
        const auto [place, inserted] = seen.try_emplace(exact_key(points[row]), row);
        if (!inserted) return std::pair{place->second, row};
    }
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> first_close_pair(std::span<const Point> points, double tolerance) {
    // Cells twice the tolerance wide: a pair within the tolerance lies in the same or adjacent
    // cells even after the rounding of coordinate / width.
    const double width = 2.0 * tolerance;
    std::unordered_map<Cell, std::vector<std::size_t>, CellHash> cells;
    cells.reserve(points.size());
    std::vector<Cell> cell_of_point(points.size());
    for (std::size_t row = 0; row < points.size(); ++row) {
        if (row % interrupt_rows == 0) base::check_interrupt();
        cell_of_point[row] = Cell{cell_of(points[row].x, width), cell_of(points[row].y, width)};
        cells[cell_of_point[row]].push_back(row);
    }
    for (std::size_t row = 0; row < points.size(); ++row) {
        base::check_interrupt();
        std::optional<std::size_t> partner;
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                const auto found = cells.find(Cell{cell_of_point[row].x + dx, cell_of_point[row].y + dy});
                if (found == cells.end()) continue;
                for (std::size_t other : found->second) {
                    if (other <= row || (partner && other >= *partner)) continue;
                    const double ddx = points[row].x - points[other].x;
                    const double ddy = points[row].y - points[other].y;
                    if (std::sqrt(ddx * ddx + ddy * ddy) <= tolerance) partner = other;
                }
            }
        }
        if (partner) return std::pair{row, *partner};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> first_duplicate_pair(std::span<const Point> points, double tolerance) {
    return tolerance == 0.0 ? first_exact_duplicate(points) : first_close_pair(points, tolerance);
}

}  // namespace ferrolinde::geostats
