#pragma once

#include <bit>
#include <cstdint>

namespace ferrolinde::geostats {

// Maps a float onto an unsigned integer whose natural order is the IEEE total order (-0.0 before
// +0.0, NaNs at the ends), so that keys compare as one integer.
inline std::uint64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

inline std::uint64_t total_order_key(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return (bits >> 31) != 0 ? ~bits : bits | (std::uint32_t{1} << 31);
}

// The double a key of total_order_key(double) came from.
inline double from_total_order_key(std::uint64_t key) {
    return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

}  // namespace ferrolinde::geostats
