/*
 * Checks a layer-normalization request, then hands it to the CPU, WebGPU or Metal kernel of the
 * selected backend. Any other selected name goes to refuse_backend.
 */
#include <string>

#include "accelerator/checks.hpp"
#include "accelerator/cpu/cpu_kernels.hpp"
#include "accelerator/metal/metal_backend.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/refusal.hpp"
#include "accelerator/webgpu/webgpu_backend.hpp"

namespace ferrolinde::accelerator {

std::vector<float> dispatch_layer_norm(const BackendSelection& selection,
                                       std::span<const float> values,
                                       std::size_t rows,
                                       std::size_t width,
                                       std::span<const float> gamma,
                                       std::span<const float> beta) {
    const auto count = checked_product(rows, width);
    // Both rows and width must be nonzero, values must hold exactly rows x width entries with no
    // overflow in that product, and gamma and beta need one entry per column. Example: 2 rows of
    // width 3 need 6 values and 3 each of gamma and beta. All three spans must also be finite.
    const bool valid = rows != 0 && width != 0 && count && values.size() == *count && gamma.size() == width &&
                       beta.size() == width && all_finite(values) && all_finite(gamma) && all_finite(beta);
    if (!valid) {
        throw_invalid_argument("invalid layer-normalization tensor shape or values");
    }

    const std::string& backend = selection.selected;
    if (backend == "cpu") return cpu_layer_norm(values, rows, width, gamma, beta);
    if (backend == "webgpu") return webgpu_layer_norm(values, rows, width, gamma, beta);
    if (backend == "metal") return metal_layer_norm(values, rows, width, gamma, beta);
    refuse_backend(AcceleratorOperation::LayerNorm, backend);
}

}  // namespace ferrolinde::accelerator
