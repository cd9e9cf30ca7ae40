#pragma once

#include <cstdint>
#include <vector>

// The seeded generator of the deep models: a 64-bit linear congruential generator whose draws
// fill the attention heads of the temporal entity model and the initial weights of the
// directional pair network, and whose step also drives the directional pair shuffles.
namespace ferrolinde::neural {

// state × 0x5851f42d4c957f2d + 0x14057b7ef767814f, wrapping modulo 2^64.
constexpr std::uint64_t deep_lcg_next(std::uint64_t state) {
    return state * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
}

// `rows` rows of `columns` values drawn row-major from one generator started at `state` (the
// caller's state is not advanced): each value is ((state >> 11) × 2^-53 × 2 − 1) × scale, so it
// lies in [−scale, scale).
std::vector<std::vector<double>> random_uniform_matrix(std::uint64_t rows, std::uint64_t columns,
                                                       std::uint64_t state, double scale);

}  // namespace ferrolinde::neural
