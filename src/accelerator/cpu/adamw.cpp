/*
 * Runs the CPU reference AdamW step: bias corrections come from f32 powers of the fixed rates 0.9
 * and 0.999, then one pass updates each parameter and its two moments in place.
 */
#include <cmath>

#include "accelerator/cpu/cpu_kernels.hpp"

namespace ferrolinde::accelerator {

// Exponent 5 (binary 101): result starts at base, the squarings give base^2 then base^4, and the
// set top bit multiplies in base^4 for base^5. Exponent 0 returns 1.
float power_by_squaring(float base, std::uint64_t exponent) {
    float result = (exponent & 1u) != 0 ? base : 1.0f;
    exponent >>= 1;
    while (exponent != 0) {
        base = base * base;
        if ((exponent & 1u) != 0) {
            result = result * base;
        }
        exponent >>= 1;
    }
    return result;
}

void cpu_adamw_step(std::span<float> parameters,
                    std::span<float> first_moment,
                    std::span<float> second_moment,
                    std::span<const float> gradients,
                    std::uint64_t step,
                    float learning_rate,
                    float weight_decay) {
    const float first_correction = 1.0f - power_by_squaring(0.9f, step);
    const float second_correction = 1.0f - power_by_squaring(0.999f, step);
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        const float p = parameters[index];
        // The decay is coupled here: it joins the gradient before the moments.
        const float g = weight_decay * p + gradients[index];
        // 0.1 and 0.001 are literal f32 constants, not 1 - 0.9 and 1 - 0.999
        // evaluated in f32, which would round differently.
        const float m = g * 0.1f + first_moment[index] * 0.9f;
        first_moment[index] = m;
        const float v = (g * 0.001f) * g + second_moment[index] * 0.999f;
        second_moment[index] = v;
        // Epsilon is added after the square root. At step 1 the corrections are 0.1 and 0.001, so
        // dividing by them undoes the first step's shrinking of both moments.
        parameters[index] = p - ((m / first_correction) * learning_rate) / (std::sqrt(v / second_correction) + 1e-8f);
    }
}

}  // namespace ferrolinde::accelerator
