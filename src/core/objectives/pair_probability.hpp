#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ferrolinde::core {

// Eight doubles handled lane by lane (the compiler's vector extension: one AVX-512 register, two
// AVX2 registers or four SSE2 registers, whatever the function is built for; the operations and so
// the values are the same at every width).
using DoubleLanes = double __attribute__((vector_size(64)));
using BitLanes = std::uint64_t __attribute__((vector_size(64)));
using IndexLanes = std::int64_t __attribute__((vector_size(64)));
inline constexpr std::size_t lane_count = 8;

// Lanes from and to memory through copies: no vector is passed or returned by value, whose
// calling convention differs between builds for different instruction sets.
[[gnu::always_inline]] inline void load_lanes(DoubleLanes& values, const double* from) noexcept {
    std::memcpy(&values, from, sizeof values);
}
[[gnu::always_inline]] inline void store_lanes(double* to, const DoubleLanes& values) noexcept {
    std::memcpy(to, &values, sizeof values);
}

// e^x in every lane, for x ≤ 0 (−∞ included; x is never NaN here), within one unit in the last
// place of the C library's exp.
//
// The ranking objectives take one exponential per pair of rows, the hottest operation of a
// ranker's fit. This form has no table, no call and no branch, so it runs across vector lanes;
// every step is one IEEE operation rounded the same way at any vector width (no fused
// multiply-add), so the value does not depend on the machine's instruction set.
// Reduction: k = round(x / ln 2), r = x − k ln 2 in two parts (ln 2's high part has enough trailing
// zero bits that k × high is exact for every k here), |r| ≤ 0.35; e^r by its Taylor polynomial to
// degree 13 (truncation below 1e-17 relative); 2^k applied as two exact powers of two, so that a
// subnormal result is rounded once.
[[gnu::always_inline]] inline void exp_of_nonpositive_lanes(DoubleLanes& x) noexcept {
    // Below this e^x rounds to 0; those lanes are set at the end, as their exponent arithmetic
    // leaves the range.
    constexpr double lowest = -745.5;
    constexpr double log2_e = 1.4426950408889634;
    // Adding 1.5 × 2^52 rounds to an integer held in the low bits of the sum.
    constexpr double round_shift = 0x1.8p52;
    constexpr double ln2_high = 0x1.62e42feep-1;
    constexpr double ln2_low = 0x1.a39ef35793c76p-33;
    constexpr std::uint64_t round_shift_bits = 0x4338000000000000;
    const DoubleLanes shifted = x * log2_e + round_shift;
    const DoubleLanes k = shifted - round_shift;
    const DoubleLanes r = (x - k * ln2_high) - k * ln2_low;
    // The terms from r^3 on (Estrin's scheme: a short chain of dependent operations, where their
    // rounding is scaled down by |r|^3 ≤ 0.05), then the first terms in Horner's form, whose last
    // steps set the rounding of the result.
    const DoubleLanes r2 = r * r;
    const DoubleLanes r4 = r2 * r2;
    const DoubleLanes r8 = r4 * r4;
    const DoubleLanes high = ((1.0 / 6.0 + r * (1.0 / 24.0)) + r2 * (1.0 / 120.0 + r * (1.0 / 720.0))) +
                             r4 * ((1.0 / 5040.0 + r * (1.0 / 40320.0)) + r2 * (1.0 / 362880.0 + r * (1.0 / 3628800.0))) +
                             r8 * ((1.0 / 39916800.0 + r * (1.0 / 479001600.0)) + r2 * (1.0 / 6227020800.0));
    DoubleLanes p = high * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // m = k + 1076, in [0, 1076] wherever x ≥ lowest: the sum's low bits minus the shift's.
    // 2^k = 2^(⌊m/2⌋ − 538) × 2^(m − ⌊m/2⌋ − 538), both normal, with biased exponents ⌊m/2⌋ + 485
    // and m − ⌊m/2⌋ + 485.
    const BitLanes m = (BitLanes)shifted - (round_shift_bits - 1076);
    const BitLanes half = m >> 1;
    const BitLanes first_bits = (half + 485) << 52;
    const BitLanes second_bits = (m - half + 485) << 52;
    const DoubleLanes value =
        (p * (DoubleLanes)first_bits) * (DoubleLanes)second_bits;
    const DoubleLanes zero{};
    x = x < lowest ? zero : value;
}

// Probability that row j is scored above row i, 1 / (1 + e^(s_i − s_j)), in every lane, with
// d = s_i − s_j: 1 / (e^d + 1) when d ≤ 0, e^−d / (e^−d + 1) when d > 0, so the exponent is never
// positive. `d` holds the differences on entry and the probabilities on return.
[[gnu::always_inline]] inline void pair_probability_lanes(DoubleLanes& d) noexcept {
    constexpr std::uint64_t sign_bit = 0x8000000000000000;
    const DoubleLanes one = DoubleLanes{} + 1.0;
    // −|d|: the sign bit set.
    const BitLanes negative_bits = (BitLanes)d | sign_bit;
    DoubleLanes e = (DoubleLanes)negative_bits;
    exp_of_nonpositive_lanes(e);
    d = (d <= 0.0 ? one : e) / (e + 1.0);
}

// The same two, one value at a time.
inline double exp_of_nonpositive(double x) noexcept {
    DoubleLanes lanes{x};
    exp_of_nonpositive_lanes(lanes);
    return lanes[0];
}

inline double pair_probability(double score_i, double score_j) noexcept {
    DoubleLanes lanes{score_i - score_j};
    pair_probability_lanes(lanes);
    return lanes[0];
}

}  // namespace ferrolinde::core
