/*
 * Computes batches of up to kSkipGramLanes skip-gram updates: each lane's dot product, then a
 * gradient and likelihood from its sigmoid, then both rows moved by the gradient and scaled by the
 * weight decay. There are three kernels behind apply_lane_updates. The portable one does one
 * update after another. The AVX2 and AVX-512 ones first compute every lane's dot product at once:
 * they load a block of columns per lane, transpose it so each register holds one column across all
 * lanes, and add the columns in index order. They then move the rows one lane at a time. cpu_has
 * decides which kernels are listed, and the fastest one is picked once per process.
 */
#include "neural/node2vec/skipgram_lanes.hpp"

#include <array>
#include <cmath>

#include "base/error.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define FERROLINDE_SKIPGRAM_X86 1
#endif

namespace ferrolinde::neural {

namespace {

constexpr float kLossFloor = 0x1p-23f;

// Takes exp only of a non-positive number, so it never overflows. For value = -100, 1 / (1 +
// exp(100)) would be 1 / inf = 0, while exp(-100) / (1 + exp(-100)) stays as small as the
// exponential itself.
float sigmoid(float value) noexcept {
    if (value >= 0.0f) return 1.0f / (1.0f + std::exp(-value));
    const float power = std::exp(value);
    return power / (1.0f + power);
}

// What follows the dot product: the gradient factor (y - sigmoid) * r and the update's
// likelihood, sigmoid for the positive update and 1 - sigmoid for a negative one.
struct StepFactors {
    float gradient;
    float likelihood;
};

// Example: dot 0 gives probability 0.5. With label 1 and rate 0.025 the gradient is 0.0125 and the
// likelihood 0.5. Any label other than exactly 1 takes 1 - probability as its likelihood.
StepFactors step_factors(float dot, float label, float rate) noexcept {
    const float probability = sigmoid(dot);
    return {(label - probability) * rate, label == 1.0f ? probability : 1.0f - probability};
}

// The factor of the weight decay, or 1 without one: x * 1 is x for every float, so the kernels
// decay unconditionally and fold it into the pass that moves the rows (each value still rounds
// once after the step and once after the decay, as in two passes).
float decay_factor(float rate, float l2) noexcept { return l2 > 0.0f ? 1.0f - rate * l2 : 1.0f; }

// Both rows move from their values before the step; `before` keeps the old input value for the
// context update. Example: input 1, context 2, gradient 0.5, keep 1 gives input 2 and context 2.5.
// __restrict requires the two rows not to overlap.
void move_rows_portable(float* __restrict input, float* __restrict context, std::size_t dim, float gradient,
                        float keep) noexcept {
    for (std::size_t index = 0; index < dim; ++index) {
        const float before = input[index];
        input[index] = (before + gradient * context[index]) * keep;
        context[index] = (context[index] + gradient * before) * keep;
    }
}

void apply_portable(const LaneUpdate* updates, std::size_t count, std::size_t dim, float l2) noexcept {
    for (std::size_t lane = 0; lane < count; ++lane) {
        const LaneUpdate& update = updates[lane];
        // Starting from -0 leaves the first product unchanged even when it is +0 or -0, whereas a
        // +0 start would turn a sum of -0 products into +0.
        float dot = -0.0f;
        for (std::size_t index = 0; index < dim; ++index) dot += update.input[index] * update.context[index];
        const StepFactors factors = step_factors(dot, update.label, update.rate);
        move_rows_portable(update.input, update.context, dim, factors.gradient, decay_factor(update.rate, l2));
        *update.likelihood = factors.likelihood;
    }
}

#if FERROLINDE_SKIPGRAM_X86

// The lanes' row pointers; lanes beyond `count` repeat lane 0 (their sums are discarded).
void lane_rows(const LaneUpdate* updates, std::size_t count, std::array<const float*, kSkipGramLanes>& left,
               std::array<const float*, kSkipGramLanes>& right) noexcept {
    for (std::size_t lane = 0; lane < kSkipGramLanes; ++lane) {
        // Padding lanes point at lane 0's rows, so every lane's loads read real rows of dim
        // floats.
        const LaneUpdate& update = updates[lane < count ? lane : 0];
        left[lane] = update.input;
        right[lane] = update.context;
    }
}

// --- AVX2: eight lanes per register --------------------------------------------------------------

// rows[l][j] -> rows[j][l] for an 8 x 8 block.
__attribute__((target("avx2"), always_inline)) inline void transpose8(__m256* rows) noexcept {
    // Three stages: unpacks interleave neighbouring rows, shuffles gather four-column groups
    // within each 128-bit half, and the half permutes recombine those groups so rows[j] ends up
    // holding column j of all eight rows.
    const __m256 t0 = _mm256_unpacklo_ps(rows[0], rows[1]);
    const __m256 t1 = _mm256_unpackhi_ps(rows[0], rows[1]);
    const __m256 t2 = _mm256_unpacklo_ps(rows[2], rows[3]);
    const __m256 t3 = _mm256_unpackhi_ps(rows[2], rows[3]);
    const __m256 t4 = _mm256_unpacklo_ps(rows[4], rows[5]);
    const __m256 t5 = _mm256_unpackhi_ps(rows[4], rows[5]);
    const __m256 t6 = _mm256_unpacklo_ps(rows[6], rows[7]);
    const __m256 t7 = _mm256_unpackhi_ps(rows[6], rows[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    rows[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    rows[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    rows[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    rows[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    rows[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    rows[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    rows[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    rows[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Adds the products of columns [column, column + width) of eight lanes to their sums, in column
// order: the products of a block, transposed, give one register per column.
__attribute__((target("avx2"), always_inline)) inline __m256 accumulate8(__m256 sums, const float* const* left, const float* const* right,
                                                          std::size_t column, std::size_t width) noexcept {
    __m256 rows[8];
    if (width == 8) {
#pragma GCC unroll 8
        for (std::size_t lane = 0; lane < 8; ++lane) {
            rows[lane] = _mm256_mul_ps(_mm256_loadu_ps(left[lane] + column), _mm256_loadu_ps(right[lane] + column));
        }
    } else {
        // Lanes below width get an all-ones mask, e.g. width 3 enables elements 0 to 2. Maskload
        // reads nothing for the other elements and yields 0 there, so the tail never reads past
        // the end of a row.
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(width)),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
#pragma GCC unroll 8
        for (std::size_t lane = 0; lane < 8; ++lane) {
            rows[lane] = _mm256_mul_ps(_mm256_maskload_ps(left[lane] + column, mask),
                                       _mm256_maskload_ps(right[lane] + column, mask));
        }
    }
    // After the transpose, element l of rows[offset] is lane l's product at column + offset, so
    // adding rows in offset order extends each lane's sum in index order.
    transpose8(rows);
    if (width == 8) {
#pragma GCC unroll 8
        for (std::size_t offset = 0; offset < 8; ++offset) sums = _mm256_add_ps(sums, rows[offset]);
    } else {
        // Only the real columns are added: adding a padded zero product to a sum of -0 would make
        // it +0 and break agreement with the portable result.
        for (std::size_t offset = 0; offset < width; ++offset) sums = _mm256_add_ps(sums, rows[offset]);
    }
    return sums;
}

__attribute__((target("avx2"))) void move_rows_avx2(float* __restrict input, float* __restrict context, std::size_t dim,
                                                    float gradient, float keep) noexcept {
    const __m256 step = _mm256_set1_ps(gradient);
    const __m256 decay = _mm256_set1_ps(keep);
    std::size_t index = 0;
    // Each step multiplies, adds, then multiplies by the decay, as separate intrinsics that each
    // round once.
    for (; index + 8 <= dim; index += 8) {
        const __m256 before = _mm256_loadu_ps(input + index);
        const __m256 other = _mm256_loadu_ps(context + index);
        _mm256_storeu_ps(input + index, _mm256_mul_ps(_mm256_add_ps(before, _mm256_mul_ps(step, other)), decay));
        _mm256_storeu_ps(context + index, _mm256_mul_ps(_mm256_add_ps(other, _mm256_mul_ps(step, before)), decay));
    }
    // The remaining dim % 8 elements go through the scalar loop; dim 20 gives two blocks of 8 and
    // then 4 scalar elements.
    move_rows_portable(input + index, context + index, dim - index, gradient, keep);
}

__attribute__((target("avx2"))) void apply_avx2(const LaneUpdate* updates, std::size_t count, std::size_t dim,
                                                float l2) noexcept {
    std::array<const float*, kSkipGramLanes> left{};
    std::array<const float*, kSkipGramLanes> right{};
    lane_rows(updates, count, left, right);
    __m256 low = _mm256_set1_ps(-0.0f);
    __m256 high = low;
    // Lanes 8 to 15 occupy a second register, accumulated only when more than eight updates are
    // present.
    const bool two = count > 8;
    for (std::size_t column = 0; column < dim; column += 8) {
        // Width is the smaller of 8 and the remaining columns; dim 20 gives widths 8, 8, 4.
        const std::size_t width = dim - column < 8 ? dim - column : 8;
        low = accumulate8(low, left.data(), right.data(), column, width);
        if (two) high = accumulate8(high, left.data() + 8, right.data() + 8, column, width);
    }
    alignas(32) float dots[kSkipGramLanes];
    _mm256_store_ps(dots, low);
    // High is stored even when unused, but dots beyond count are never read.
    _mm256_store_ps(dots + 8, high);
    // All dot products are finished before any row moves. This is sound only because the input
    // rows, and likewise the context rows, are pairwise distinct, so no lane's move changes
    // another lane's dot product.
    for (std::size_t lane = 0; lane < count; ++lane) {
        const LaneUpdate& update = updates[lane];
        const StepFactors factors = step_factors(dots[lane], update.label, update.rate);
        move_rows_avx2(update.input, update.context, dim, factors.gradient, decay_factor(update.rate, l2));
        *update.likelihood = factors.likelihood;
    }
}

// --- AVX-512: sixteen lanes per register ---------------------------------------------------------

// GCC 12's AVX-512 shuffles pass an undefined vector as the merge source under a full mask, which
// its flow analysis reports as a possibly uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// rows[l][j] -> rows[j][l] for a 16 x 16 block.
__attribute__((target("avx512f"), always_inline)) inline void transpose16(__m512* rows) noexcept {
    // The first stage interleaves each pair of neighbouring rows, as in transpose8.
    __m512 t[16];
#pragma GCC unroll 8
    for (std::size_t pair = 0; pair < 8; ++pair) {
        t[2 * pair] = _mm512_unpacklo_ps(rows[2 * pair], rows[2 * pair + 1]);
        t[2 * pair + 1] = _mm512_unpackhi_ps(rows[2 * pair], rows[2 * pair + 1]);
    }
    // Within each 128-bit quarter, t[4q + {0, 1, 2, 3}] now yields columns {0, 1, 2, 3} of rows
    // 4q .. 4q + 3 after interleaving 64-bit halves.
    __m512 u[16];
#pragma GCC unroll 4
    for (std::size_t quad = 0; quad < 4; ++quad) {
        const __m512d a = _mm512_castps_pd(t[4 * quad]);
        const __m512d b = _mm512_castps_pd(t[4 * quad + 1]);
        const __m512d c = _mm512_castps_pd(t[4 * quad + 2]);
        const __m512d d = _mm512_castps_pd(t[4 * quad + 3]);
        u[4 * quad] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
        u[4 * quad + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        u[4 * quad + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
        u[4 * quad + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
    }
    // u[4q + j] holds, in quarter m, column 4m + j of rows 4q .. 4q + 3.
    __m512 v[16];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
        v[j] = _mm512_shuffle_f32x4(u[j], u[4 + j], 0x88);          // columns j, 8 + j of rows 0 .. 7
        v[4 + j] = _mm512_shuffle_f32x4(u[j], u[4 + j], 0xdd);      // columns 4 + j, 12 + j of rows 0 .. 7
        v[8 + j] = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0x88);  // the same of rows 8 .. 15
        v[12 + j] = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0xdd);
    }
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
        rows[j] = _mm512_shuffle_f32x4(v[j], v[8 + j], 0x88);
        rows[8 + j] = _mm512_shuffle_f32x4(v[j], v[8 + j], 0xdd);
        rows[4 + j] = _mm512_shuffle_f32x4(v[4 + j], v[12 + j], 0x88);
        rows[12 + j] = _mm512_shuffle_f32x4(v[4 + j], v[12 + j], 0xdd);
    }
}

__attribute__((target("avx512f"))) void move_rows_avx512(float* __restrict input, float* __restrict context,
                                                         std::size_t dim, float gradient, float keep) noexcept {
    const __m512 step = _mm512_set1_ps(gradient);
    const __m512 decay = _mm512_set1_ps(keep);
    std::size_t index = 0;
    for (; index + 16 <= dim; index += 16) {
        const __m512 before = _mm512_loadu_ps(input + index);
        const __m512 other = _mm512_loadu_ps(context + index);
        _mm512_storeu_ps(input + index, _mm512_mul_ps(_mm512_add_ps(before, _mm512_mul_ps(step, other)), decay));
        _mm512_storeu_ps(context + index, _mm512_mul_ps(_mm512_add_ps(other, _mm512_mul_ps(step, before)), decay));
    }
    if (index < dim) {
        // The mask enables the low dim - index elements, e.g. a remainder of 5 gives five set
        // bits. The remainder is below 16, so the shift fits. Masked loads zero the other
        // elements, and masked stores leave memory past the row untouched.
        const __mmask16 mask = static_cast<__mmask16>((1u << (dim - index)) - 1u);
        const __m512 before = _mm512_maskz_loadu_ps(mask, input + index);
        const __m512 other = _mm512_maskz_loadu_ps(mask, context + index);
        _mm512_mask_storeu_ps(input + index, mask,
                              _mm512_mul_ps(_mm512_add_ps(before, _mm512_mul_ps(step, other)), decay));
        _mm512_mask_storeu_ps(context + index, mask,
                              _mm512_mul_ps(_mm512_add_ps(other, _mm512_mul_ps(step, before)), decay));
    }
}

__attribute__((target("avx512f"))) void apply_avx512(const LaneUpdate* updates, std::size_t count, std::size_t dim,
                                                     float l2) noexcept {
    std::array<const float*, kSkipGramLanes> left{};
    std::array<const float*, kSkipGramLanes> right{};
    lane_rows(updates, count, left, right);
    // One 16-lane register covers every lane, and -0 is the additive start for the same reason as
    // in the portable kernel.
    __m512 sums = _mm512_set1_ps(-0.0f);
    __m512 rows[16];
    std::size_t column = 0;
    for (; column + 16 <= dim; column += 16) {
#pragma GCC unroll 16
        for (std::size_t lane = 0; lane < 16; ++lane) {
            rows[lane] = _mm512_mul_ps(_mm512_loadu_ps(left[lane] + column), _mm512_loadu_ps(right[lane] + column));
        }
        transpose16(rows);
#pragma GCC unroll 16
        for (std::size_t offset = 0; offset < 16; ++offset) sums = _mm512_add_ps(sums, rows[offset]);
    }
    if (column < dim) {
        const std::size_t width = dim - column;
        // Width is below 16 here, so the mask sets exactly the tail's columns.
        const __mmask16 mask = static_cast<__mmask16>((1u << width) - 1u);
#pragma GCC unroll 16
        for (std::size_t lane = 0; lane < 16; ++lane) {
            rows[lane] = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, left[lane] + column),
                                       _mm512_maskz_loadu_ps(mask, right[lane] + column));
        }
        transpose16(rows);
        // As in accumulate8, adding only the real columns keeps a -0 sum from turning into +0.
        for (std::size_t offset = 0; offset < width; ++offset) sums = _mm512_add_ps(sums, rows[offset]);
    }
    alignas(64) float dots[kSkipGramLanes];
    // The aligned store needs the 64-byte alignment given to dots.
    _mm512_store_ps(dots, sums);
    for (std::size_t lane = 0; lane < count; ++lane) {
        const LaneUpdate& update = updates[lane];
        const StepFactors factors = step_factors(dots[lane], update.label, update.rate);
        move_rows_avx512(update.input, update.context, dim, factors.gradient, decay_factor(update.rate, l2));
        *update.likelihood = factors.likelihood;
    }
}

#pragma GCC diagnostic pop

// Asks the running processor rather than the build flags, so a binary built once runs only the
// kernels this CPU supports.
bool cpu_has(SkipGramKernel kernel) noexcept {
    switch (kernel) {
        case SkipGramKernel::portable: return true;
        case SkipGramKernel::avx2: return __builtin_cpu_supports("avx2") != 0;
        case SkipGramKernel::avx512: return __builtin_cpu_supports("avx512f") != 0;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

#else

// Without x86 intrinsics, only the scalar kernel exists.
bool cpu_has(SkipGramKernel kernel) noexcept { return kernel == SkipGramKernel::portable; }

#endif

}  // namespace

// Example: a likelihood of 0 or NaN takes the floor 2^-23, giving a loss of 23 ln 2, about 15.94.
float skipgram_loss(float likelihood) noexcept {
    // fmax(likelihood, floor) with a constant floor: a NaN likelihood fails the comparison and
    // takes the floor, as fmax does; written out, it is one instruction instead of a call.
    return -std::log(likelihood > kLossFloor ? likelihood : kLossFloor);
}

std::string_view skipgram_kernel_name(SkipGramKernel kernel) noexcept {
    switch (kernel) {
        case SkipGramKernel::portable: return "portable";
        case SkipGramKernel::avx2: return "avx2";
        case SkipGramKernel::avx512: return "avx512";
    }
    // Returned for a value outside the enumerators.
    return "unknown";
}

std::vector<SkipGramKernel> available_skipgram_kernels() {
    std::vector<SkipGramKernel> kernels;
    // Kernels are tried from narrowest to widest, so the list ends with the widest available.
    // Portable always passes cpu_has, so the list is never empty.
    for (const SkipGramKernel kernel : {SkipGramKernel::portable, SkipGramKernel::avx2, SkipGramKernel::avx512}) {
        if (cpu_has(kernel)) kernels.push_back(kernel);
    }
    return kernels;
}

SkipGramKernel fastest_skipgram_kernel() noexcept {
    // A function-local static is initialised once, even under concurrent first calls. The back()
    // of the list is always valid because portable is always present.
    static const SkipGramKernel fastest = available_skipgram_kernels().back();
    return fastest;
}

void apply_lane_updates(SkipGramKernel kernel, const LaneUpdate* updates, std::size_t count, std::size_t dim,
                        float l2) noexcept {
    // Returns before any kernel runs, since lane_rows pads with lane 0 and would otherwise read
    // updates[0].
    if (count == 0) return;
#if FERROLINDE_SKIPGRAM_X86
    // An AVX kernel is used only if the caller asked for it. Its target attributes assume the
    // processor supports it, which is the precondition that the kernel be available.
    switch (kernel) {
        case SkipGramKernel::avx512: return apply_avx512(updates, count, dim, l2);
        case SkipGramKernel::avx2: return apply_avx2(updates, count, dim, l2);
        // Portable falls through to the same scalar path that is the only path on builds without
        // x86 intrinsics.
        case SkipGramKernel::portable: break;
    }
#endif
    apply_portable(updates, count, dim, l2);
}

}  // namespace ferrolinde::neural
