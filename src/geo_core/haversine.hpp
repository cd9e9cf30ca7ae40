#pragma once

namespace ferrolinde::geo_core {

// Great-circle distance in metres between (lat1, lng1) and (lat2, lng2) in degrees, on a sphere of
// diameter 12742 km: asin(sqrt(h)) * 12742 * 1000 with
// h = sin((lng2 k - lng1 k) / 2)^2 (cos lat2 k cos lat1 k) + sin((lat2 k - lat1 k) / 2)^2, k = pi / 180.
// h is clamped to [0, 1] so rounding can never take asin out of its domain. Never fails; NaN in
// gives NaN out.
double haversine_meters(double lat1, double lng1, double lat2, double lng2);

}  // namespace ferrolinde::geo_core
