#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

// Sizes computed from what callers pass in (counts, widths, horizons) before anything is
// allocated: a product or sum beyond 64 bits saturates at the largest value, which every budget
// then refuses, instead of wrapping around to a small size that would pass.
namespace ferrolinde::base {

// The product of the factors, saturating at the largest 64-bit value (0 when a factor is 0).
inline std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t product = 1;
    for (const std::uint64_t factor : factors) {
        if (factor == 0) return 0;
        if (__builtin_mul_overflow(product, factor, &product)) product = std::numeric_limits<std::uint64_t>::max();
    }
    return product;
}

// a + b, saturating.
inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

}  // namespace ferrolinde::base
