/*
 * Finds which overlay zone holds a point. A zone is first tested against its bounding box, then
 * its outer ring is walked edge by edge: a point on or within tolerance of any edge is inside at
 * once, and otherwise each edge crossing the rightward ray from the point flips an even-odd flag.
 * containing_zone tries the zones in input order and stops at the first that holds the point.
 */
#include "geo_core/zone_containment.hpp"

#include <algorithm>
#include <cmath>

namespace ferrolinde::geo_core {

namespace {

constexpr double kBoundaryTolerance = 1e-9;
// A near-horizontal edge's rise is raised to this size, sign kept, so the intersection division in
// crosses stays bounded.
constexpr double kMinimumRise = 1e-12;

bool on_edge(Point a, Point b, double x, double y) {
    const double cross = (b[1] - a[1]) * (x - a[0]) - (b[0] - a[0]) * (y - a[1]);
    return std::abs(cross) <= kBoundaryTolerance && std::min(a[0], b[0]) - kBoundaryTolerance <= x &&
           x <= std::max(a[0], b[0]) + kBoundaryTolerance && std::min(a[1], b[1]) - kBoundaryTolerance <= y &&
           y <= std::max(a[1], b[1]) + kBoundaryTolerance;
}

// Whether the edge crosses the horizontal line through y at or to the right of x.
bool crosses(Point a, Point b, double x, double y) {
    // An edge counts only when exactly one end lies strictly above y, so a vertex shared by two
    // edges is counted once and a horizontal edge never counts.
    if ((y < a[1]) == (y < b[1])) return false;
    double rise = b[1] - a[1];
    if (std::abs(rise) < kMinimumRise) rise = std::copysign(kMinimumRise, rise);
    return x <= a[0] + (b[0] - a[0]) * (y - a[1]) / rise;
}

}  // namespace

bool zone_contains_point(const OverlayZone& zone, double x, double y) {
    if (!(zone.min_x <= x && x <= zone.max_x && zone.min_y <= y && y <= zone.max_y) || zone.ring.size() < 2) {
        return false;
    }
    const std::size_t count = zone.ring.size();
    bool inside = false;
    for (std::size_t vertex = 0; vertex < count; ++vertex) {
        const Point a = zone.ring[vertex];
        const Point b = zone.ring[(vertex + 1) % count];
        // The boundary test comes before the crossing test, so a point on any edge returns true
        // whatever the parity.
        if (on_edge(a, b, x, y)) return true;
        if (crosses(a, b, x, y)) inside = !inside;
    }
    return inside;
}

std::optional<std::size_t> containing_zone(std::span<const OverlayZone> zones, double x, double y) {
    for (std::size_t zone = 0; zone < zones.size(); ++zone) {
        if (zone_contains_point(zones[zone], x, y)) return zone;
    }
    return std::nullopt;
}

}  // namespace ferrolinde::geo_core
