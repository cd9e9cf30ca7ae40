#pragma once

#include <cstdint>

namespace ferrolinde::prob {

// A value in {-1, -0.9998, ..., 0.9998} from two indices, the same on every run: no random source
// or seed is involved. The arithmetic wraps in 64 bits.
inline double lattice_noise(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t u = a * 1103515245u + b * 12345u + 1103725110u;
    const std::uint64_t m = u % 10000u;
    return (static_cast<double>(m) / 10000.0 - 0.5) * 2.0;
}

}  // namespace ferrolinde::prob
