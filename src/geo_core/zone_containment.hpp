#pragma once

#include <optional>
#include <span>

#include "geo_core/overlay_inputs.hpp"

namespace ferrolinde::geo_core {

// Whether the zone's outer ring contains (x, y), its boundary included. The ring is closed
// implicitly, as GeoJSON readers do: an edge from the last vertex back to the first is walked too
// (a ring that repeats its first vertex gains only a zero-length edge, which changes nothing). A
// point within 1e-9 of an edge (cross product and box) is on the boundary; otherwise an even-odd
// crossing count decides. Zones whose bounding box misses the point, and rings of fewer than two
// vertices, contain nothing.
bool zone_contains_point(const OverlayZone& zone, double x, double y);

// The index of the first zone, in input order, that contains the point.
std::optional<std::size_t> containing_zone(std::span<const OverlayZone> zones, double x, double y);

}  // namespace ferrolinde::geo_core
