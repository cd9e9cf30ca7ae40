#pragma once

#include <cstdint>

namespace ferrolinde::neural {

// The 64-bit splitmix generator of the GraphSAGE family: advances `state` by the golden-ratio
// increment and returns the mixed value (all arithmetic wrapping). Weight initialisation and
// negative sampling both draw from it, so results depend only on the seed.
inline std::uint64_t splitmix64_next(std::uint64_t& state) noexcept {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// One initial weight of a GraphSAGE-family layer from the next draw, in single precision:
// u = float32(z) · 2^-64 in [0, 1), mapped to ((u + u) − 1) · scale · 0.1, so the weight lies in
// [−0.1 · scale, 0.1 · scale]; `scale` is 1 / sqrt(in_dim) of the layer being filled.
inline float splitmix_initial_weight(std::uint64_t& state, float scale) noexcept {
    const float unit = static_cast<float>(splitmix64_next(state)) * 0x1p-64F;
    return ((unit + unit) - 1.0F) * scale * 0.1F;
}

}  // namespace ferrolinde::neural
