#pragma once

// The arithmetic of the CPU route's skip-gram updates, many at once. An update's dot product is a
// chain of `dim` dependent single-precision additions in index order, so one update at a time
// leaves the processor waiting on that chain. Updates that share no row are independent: their
// dot products go into the lanes of one vector register, lane l summing update l's products in
// index order, exactly as a single update would. Every kernel below therefore gives the tables
// and losses of the one-after-another definition, bit for bit; they differ only in speed.

#include <cstddef>
#include <string_view>
#include <vector>

namespace ferrolinde::neural {

// Updates trained side by side; the schedule groups at most this many pairs that share no row.
inline constexpr std::size_t kSkipGramLanes = 16;

// One update (c, t, label y, rate r): input row c, context row t.
struct LaneUpdate {
    float* input = nullptr;
    float* context = nullptr;
    float label = 0.0f;
    float rate = 0.0f;
    float* likelihood = nullptr;  // receives the update's likelihood (see skipgram_loss)
};

// An update's loss from its likelihood: -ln(max(likelihood, 2^-23)). The logarithm is not needed
// by the updates that follow, so the kernels leave it to whoever sums the losses.
float skipgram_loss(float likelihood) noexcept;

// portable: plain C++, one dot product after another. avx2: eight lanes per register (two
// registers). avx512: sixteen lanes per register.
enum class SkipGramKernel { portable, avx2, avx512 };

std::string_view skipgram_kernel_name(SkipGramKernel kernel) noexcept;

// The kernels this processor runs, the fastest last.
std::vector<SkipGramKernel> available_skipgram_kernels();

// The fastest available kernel (chosen once per process).
SkipGramKernel fastest_skipgram_kernel() noexcept;

// Applies `count` (at most kSkipGramLanes) updates whose input rows are pairwise distinct and whose
// context rows are pairwise distinct, each exactly as the one-at-a-time update of the CPU route:
// d = sum of input[k] * context[k] in index order from -0; sigmoid; g = (y - sigmoid) * r; input +=
// g * context and context += g * (input before); both rows times (1 - r * l2) when l2 > 0; the
// likelihood sigmoid (y = 1) or 1 - sigmoid (y = 0). The kernel must be available.
void apply_lane_updates(SkipGramKernel kernel, const LaneUpdate* updates, std::size_t count, std::size_t dim,
                        float l2) noexcept;

}  // namespace ferrolinde::neural
