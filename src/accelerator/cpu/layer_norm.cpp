/*
 * Normalizes each row of a row-major rows x width block to zero mean and unit variance, then
 * scales by gamma and shifts by beta column by column. The mean and the variance each take their
 * own sweep of f32 sums, and the variance is the population one, divided by width rather than
 * width - 1.
 */
#include <cmath>

#include "accelerator/cpu/cpu_kernels.hpp"

namespace ferrolinde::accelerator {

std::vector<float> cpu_layer_norm(std::span<const float> values,
                                  std::size_t rows,
                                  std::size_t width,
                                  std::span<const float> gamma,
                                  std::span<const float> beta) {
    std::vector<float> out(values.size());
    const float count = static_cast<float>(width);
    for (std::size_t row = 0; row < rows; ++row) {
        const float* x = values.data() + row * width;
        float* y = out.data() + row * width;
        float sum = -0.0f;
        for (std::size_t col = 0; col < width; ++col) {
            sum = sum + x[col];
        }
        const float mean = sum / count;
        // Two passes (mean, then squared deviations) rather than one pass of
        // x and x^2, which cancels badly in f32 for rows far from zero.
        float squares = -0.0f;
        for (std::size_t col = 0; col < width; ++col) {
            const float deviation = x[col] - mean;
            squares = squares + deviation * deviation;
        }
        const float variance = squares / count;
        // The 1e-5 added before the square root keeps a constant row finite. With every x equal to
        // the mean, the variance is 0 and the scale is about 0.00316, so each output is 0 x gamma
        // + beta, which is exactly beta[col].
        const float deviation_scale = std::sqrt(variance + 0.00001f);
        for (std::size_t col = 0; col < width; ++col) {
            y[col] = ((x[col] - mean) / deviation_scale) * gamma[col] + beta[col];
        }
    }
    return out;
}

}  // namespace ferrolinde::accelerator
