/*
 * Checks the training arguments for a one-hidden-layer tanh network and passes them to the CPU,
 * WebGPU or Metal training routine named by the selection, which updates the parameter vector in
 * place. Every shape, finiteness and positivity check happens here, before any backend runs,
 * because the WebGPU routines repeat none of them.
 */
#include <string>

#include "accelerator/checks.hpp"
#include "accelerator/cpu/cpu_kernels.hpp"
#include "accelerator/metal/metal_backend.hpp"
#include "accelerator/operations.hpp"
#include "accelerator/refusal.hpp"
#include "accelerator/webgpu/webgpu_backend.hpp"

namespace ferrolinde::accelerator {

namespace {

// h * d + 2h + 1, or nullopt when it does not fit (no vector can match it).
std::optional<std::size_t> tanh_mlp_parameter_count(std::size_t hidden, std::size_t width) {
    // The product h*d counts the input weights, and 2h adds two values per hidden unit; e.g.
    // hidden 4 and width 3 give 12 + 8 + 1 = 21.
    const auto input_weights = checked_product(hidden, width);
    const auto per_unit = checked_product(hidden, 2);
    std::size_t total = 0;
    if (!input_weights || !per_unit || __builtin_add_overflow(*input_weights, *per_unit, &total) ||
        __builtin_add_overflow(total, std::size_t{1}, &total)) {
        return std::nullopt;
    }
    return total;
}

}  // namespace

void dispatch_train_tanh_mlp(const BackendSelection& selection,
                             FloatRows inputs,
                             std::span<const float> targets,
                             std::size_t hidden_size,
                             std::size_t epochs,
                             float learning_rate,
                             std::span<float> parameters) {
    if (inputs.empty() || targets.size() != inputs.size()) {
        throw_invalid_argument("tanh-MLP training inputs and targets must be non-empty and aligned");
    }
    const std::size_t width = inputs.front().size();
    // The negated comparison also rejects a NaN rate, since NaN > 0 is false; isfinite rejects the
    // infinities.
    if (epochs == 0 || hidden_size == 0 || width == 0 || !std::isfinite(learning_rate) || !(learning_rate > 0.0f)) {
        throw_invalid_argument("tanh-MLP input width, hidden width, epochs, and learning rate must be positive");
    }
    // The width comes from the first row, so every other row must have that same width.
    if (!rows_finite_with_width(inputs, width) || !all_finite(targets)) {
        throw_invalid_argument("tanh-MLP training inputs and targets must be finite and rectangular");
    }
    const auto expected = tanh_mlp_parameter_count(hidden_size, width);
    // A nullopt count means the size overflowed, so no parameter vector can pass.
    if (!expected || parameters.size() != *expected || !all_finite(std::span<const float>(parameters))) {
        throw_invalid_argument("tanh-MLP parameter vector has an invalid shape or non-finite value");
    }

    const std::string& backend = selection.selected;
    // The selected name is compared as a string; any name other than these three goes to
    // refuse_backend.
    if (backend == "cpu") {
        cpu_train_tanh_mlp(inputs, targets, hidden_size, epochs, learning_rate, parameters);
        return;
    }
    if (backend == "webgpu") {
        webgpu_train_tanh_mlp(inputs, targets, hidden_size, epochs, learning_rate, parameters);
        return;
    }
    if (backend == "metal") {
        metal_train_tanh_mlp(inputs, targets, hidden_size, epochs, learning_rate, parameters);
        return;
    }
    refuse_backend(AcceleratorOperation::TanhMlpTraining, backend);
}

}  // namespace ferrolinde::accelerator
