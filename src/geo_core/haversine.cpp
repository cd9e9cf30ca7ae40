#include "geo_core/haversine.hpp"

#include <cmath>

namespace ferrolinde::geo_core {

double haversine_meters(double lat1, double lng1, double lat2, double lng2) {
    constexpr double k = 0.017453292519943295;
    const double phi1 = lat1 * k;
    const double phi2 = lat2 * k;
    const double half_dlng = std::sin((lng2 * k - lng1 * k) * 0.5);
    const double half_dlat = std::sin((phi2 - phi1) * 0.5);
    double h = half_dlng * half_dlng * (std::cos(phi2) * std::cos(phi1)) + half_dlat * half_dlat;
    // std::clamp would turn NaN into a bound; NaN must pass through.
    if (h < 0.0) h = 0.0;
    if (h > 1.0) h = 1.0;
    return std::asin(std::sqrt(h)) * 12742.0 * 1000.0;
}

}  // namespace ferrolinde::geo_core
