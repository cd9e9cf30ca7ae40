#pragma once

#include <span>
#include <vector>

#include "geo_core/route_features.hpp"

namespace ferrolinde::geo_core {

// The overlay's adaptive kernel bandwidth of every point, in input order. For a point at (x, y) =
// (longitude, latitude) it is the `haversine_meters` distance to the k-th nearest other point,
// k = min(3, n), among the n points whose coordinates differ from its own (points at the same
// place are left out; several points at another place each count), raised to at least 1 metre;
// 1 metre when n is 0.
//
// The direct rule compares every pair; this finds the same distances with a k-d tree over the
// distinct locations on the unit sphere. The squared chord between two locations is exactly four
// times the haversine h of the same rounded radians, so the chord orders locations as the
// haversine distance does: the tree finds the nearest locations until k points are covered, then
// every location within a margin far above rounding error of that chord (6 micrometres on the
// Earth, against errors of nanometres) is measured with `haversine_meters` itself and the k-th
// smallest of those measurements is taken. Every location that could hold one of the k smallest
// measured distances is measured, so the result equals the pairwise rule's exactly.
std::vector<double> adaptive_bandwidths(std::span<const Point> locations);

// The pairwise rule itself (quadratic), kept for tests and small inputs.
std::vector<double> adaptive_bandwidths_pairwise(std::span<const Point> locations);

}  // namespace ferrolinde::geo_core
