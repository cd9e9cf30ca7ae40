/*
 * Validates one AdamW step's tensors and hyperparameters, then hands the step to the CPU, WebGPU
 * or Metal kernel named by the selection's selected field. The kernel updates the parameters and
 * both moments in place, so all four spans must share one length.
 */
#include <cstdint>
#include <string>

#include "accelerator/checks.hpp"
#include "accelerator/cpu/cpu_kernels.hpp"
#include "accelerator/metal/metal_backend.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/refusal.hpp"
#include "accelerator/webgpu/webgpu_backend.hpp"

namespace ferrolinde::accelerator {

void dispatch_adamw_step(const BackendSelection& selection,
                         std::span<float> parameters,
                         std::span<float> first_moment,
                         std::span<float> second_moment,
                         std::span<const float> gradients,
                         std::uint64_t step,
                         float learning_rate,
                         float weight_decay) {
    const std::size_t length = parameters.size();
    // Every span must be non-empty and as long as the parameters, step must lie in 1..2147483647,
    // and the learning rate must be finite and positive. One non-finite value in any tensor
    // rejects the whole step before anything is written.
    const bool valid = length != 0 && first_moment.size() == length && second_moment.size() == length &&
                       gradients.size() == length && step >= 1 && step <= 2147483647u &&
                       std::isfinite(learning_rate) && learning_rate > 0.0f && std::isfinite(weight_decay) &&
                       all_finite(std::span<const float>(parameters)) &&
                       all_finite(std::span<const float>(first_moment)) &&
                       all_finite(std::span<const float>(second_moment)) && all_finite(gradients);
    if (!valid) {
        throw_invalid_argument("invalid AdamW tensor state");
    }

    const std::string& backend = selection.selected;
    if (backend == "cpu") {
        cpu_adamw_step(parameters, first_moment, second_moment, gradients, step, learning_rate, weight_decay);
        return;
    }
    if (backend == "webgpu") {
        // The GPU kernels take step after the learning rate and decay, unlike the CPU kernel.
        webgpu_adamw_step(parameters, first_moment, second_moment, gradients, learning_rate, weight_decay, step);
        return;
    }
    if (backend == "metal") {
        metal_adamw_step(parameters, first_moment, second_moment, gradients, learning_rate, weight_decay, step);
        return;
    }
    // Any other selected name reaches refuse_backend with the AdamW operation tag.
    refuse_backend(AcceleratorOperation::AdamW, backend);
}

}  // namespace ferrolinde::accelerator
