#pragma once

// The seeded draw of placebo groups: every unit gets a 64-bit key from the seed and the bytes of
// its id, and the k units with the smallest keys form the group. The key depends on nothing else,
// so a draw does not depend on the order of the other units (apart from equal keys), on the
// platform or on the thread count; different seeds give draws that are independent of each other.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolinde::geo_causal {

// h = seed XOR 0x9E3779B97F4A7C15, then per byte b: h = h·0x5851F42D4C957F2D + b +
// 0x14057B7EF767814F (mod 2^64); the key is SplitMix64's finaliser of h.
std::uint64_t placebo_key(std::string_view unit_id, std::uint64_t seed);

// The first k units by ascending key (a stable order: equal keys keep their input order); all of
// them when there are fewer than k. Never fails.
std::vector<std::string> draw_placebo_units(std::span<const std::string> units, std::size_t k, std::uint64_t seed);

}  // namespace ferrolinde::geo_causal
