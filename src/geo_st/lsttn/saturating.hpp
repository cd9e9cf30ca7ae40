#pragma once

#include <cstdint>
#include <limits>

namespace ferrolinde::geo_st::lsttn {

// Unsigned 64-bit counts that stick at the largest value instead of wrapping, for the size
// estimates made before anything is allocated.
struct Saturating {
    std::uint64_t value = 0;

    static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

    friend constexpr Saturating operator+(Saturating a, Saturating b) {
        std::uint64_t sum = 0;
        if (__builtin_add_overflow(a.value, b.value, &sum)) return {kMax};
        return {sum};
    }
    friend constexpr Saturating operator*(Saturating a, Saturating b) {
        std::uint64_t product = 0;
        if (__builtin_mul_overflow(a.value, b.value, &product)) return {kMax};
        return {product};
    }
    Saturating& operator+=(Saturating other) { return *this = *this + other; }
};

}  // namespace ferrolinde::geo_st::lsttn
