/*
 * Decimal scaling and half-to-even rounding for the overlay. `decimal_scale` builds 10^places by
 * squaring, and `round_to_places` takes that scale and rounds the scaled magnitude. Near-ties
 * within 1e-12 count as exact ties.
 */
#include "geo_core/half_even_rounding.hpp"

#include <cmath>
#include <limits>

namespace ferrolinde::geo_core {

namespace {

// f as a signed 64-bit integer, saturating at the ends of its range (NaN counts as 0).
std::int64_t saturating_integer(double value) {
    if (std::isnan(value)) return 0;
    // The literal is not representable as a double and becomes 2^63, so every value from 2^63 up
    // saturates instead of overflowing the cast.
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace

double decimal_scale(std::uint64_t places) {
    if (places >= 309) return std::numeric_limits<double>::infinity();
    double scale = 1.0;
    double power = 10.0;
    // For places = 3 (binary 11): scale becomes 10 with power 100, then scale becomes 1000 with
    // power 1e4, and the loop ends.
    for (std::uint64_t exponent = places; exponent != 0; exponent >>= 1) {
        if ((exponent & 1) != 0) scale *= power;
        power *= power;
    }
    return scale;
}

double round_to_places(double value, double scale) {
    if (std::isinf(scale)) return std::numeric_limits<double>::quiet_NaN();
    const double scaled = value * scale;
    const double magnitude = std::abs(scaled);
    const double floor = std::floor(magnitude);
    const double remainder = magnitude - floor;
    double rounded = floor;
    if (remainder > 0.500000000001) {
        rounded = floor + 1.0;
    } else if (!(remainder < 0.499999999999) && saturating_integer(floor) % 2 != 0) {
        rounded = floor + 1.0;
    }
    const double sign = std::signbit(scaled) ? -1.0 : 1.0;
    // Applying the sign after rounding the magnitude keeps ties symmetric (-2.5 gives -2), and a
    // zero result keeps the sign bit of v.
    return sign * rounded / scale;
}

}  // namespace ferrolinde::geo_core
