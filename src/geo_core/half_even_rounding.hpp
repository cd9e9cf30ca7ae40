#pragma once

#include <cstdint>

namespace ferrolinde::geo_core {

// 10^places as the overlay rounds with it: exponentiation by squaring of 10.0. From 309 places on
// the scale is infinite (it would overflow anyway; taking that directly keeps a huge count from
// wrapping).
double decimal_scale(std::uint64_t places);

// `value` rounded half to even at the scale: v = value * scale, f = floor(|v|), r = |v| - f; above
// 0.500000000001 rounds up, below 0.499999999999 down, and in between (a tie up to the
// representation error of doubles: 2.675 at two places) to the even one of f and f + 1; then the
// sign of v and the division by the scale. -0.0 stays -0.0; an infinite scale gives NaN.
double round_to_places(double value, double scale);

}  // namespace ferrolinde::geo_core
