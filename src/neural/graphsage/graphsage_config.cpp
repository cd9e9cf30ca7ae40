/*
 * Provides the default plain GraphSAGE settings and validates them. The checks cover the hidden
 * widths, the backend's support for the dense and CSR operations, and the learning-rate and L2
 * values, returned either as a message or as a thrown error. It also computes an overflow-checked
 * count of the trainable parameters.
 */
#include "neural/graphsage/graphsage_config.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "neural/graphsage/memory_guard.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

GraphSageConfig GraphSageConfig::defaults() {
    GraphSageConfig config;
    config.hidden_dims = {16};
    config.epochs = 20;
    config.learning_rate = 0.05F;
    config.negative_samples = 4;
    config.seed = kGraphSageDefaultSeed;
    config.add_self_loop = true;
    config.l2_regularization = 1e-5F;
    config.backend = accelerator::default_backend_selection();
    return config;
}

void check_hidden_dims(const std::vector<std::uint64_t>& hidden_dims) {
    // Only zero is refused: the widths are unsigned, and an empty list passes.
    if (std::find(hidden_dims.begin(), hidden_dims.end(), 0) != hidden_dims.end()) {
        throw_invalid_argument("hidden_dims must contain only positive values");
    }
}

void ensure_graphsage_backend(const accelerator::BackendSelection& backend) {
    // The accelerator's known-backend test answers from the name alone; it is asked per operation
    // all the same, so that the order of the two messages holds whatever it learns later.
    const auto implements = [&](accelerator::AcceleratorOperation) {
        return accelerator::is_known_backend_name(backend.selected);
    };
    if (!implements(accelerator::AcceleratorOperation::Dense)) {
        throw_invalid_argument(
            fmt::format("backend {} does not implement GraphSAGE dense propagation", backend.selected));
    }
    if (!implements(accelerator::AcceleratorOperation::CsrDiffusion) ||
        !implements(accelerator::AcceleratorOperation::CsrDiffusionBackward)) {
        throw_invalid_argument(fmt::format(
            "backend {} does not implement GraphSAGE CSR aggregation and backward propagation", backend.selected));
    }
}

std::optional<std::string> graphsage_rates_defect(float learning_rate, float l2_regularization,
                                                  const NarrowedSettings& narrowed) {
    // For each setting, narrowed.defect is asked before the setting's own test, and learning_rate
    // is checked before l2_regularization; the first message found is returned. A negative
    // learning rate passes here, and the Adam step then climbs with it.
    if (auto beyond = narrowed.defect("learning_rate")) return beyond;
    if (!std::isfinite(learning_rate)) return "learning_rate must be finite";
    if (auto beyond = narrowed.defect("l2_regularization")) return beyond;
    // Written so that a NaN fails too.
    if (!(std::isfinite(l2_regularization) && l2_regularization >= 0.0F)) {
        return "l2_regularization must be finite and non-negative";
    }
    return std::nullopt;
}

void check_graphsage_rates(float learning_rate, float l2_regularization, const NarrowedSettings& narrowed) {
    if (auto defect = graphsage_rates_defect(learning_rate, l2_regularization, narrowed)) {
        throw_invalid_argument(std::move(*defect));
    }
}

// Each layer counts layer_in × out for the self matrix, one more such matrix per neighbour block,
// then out biases. Input 8, output 16 and one block give 128 × 2 + 16 = 272. Any overflow returns
// no value rather than a wrapped count.
std::optional<std::uint64_t> graphsage_parameter_count(const GraphSageWidths& widths,
                                                       std::uint64_t neighbour_blocks) {
    std::uint64_t total = 0;
    for (std::size_t layer = 0; layer < widths.hidden_dims.size(); ++layer) {
        const std::uint64_t out = widths.hidden_dims[layer];
        const auto matrix = checked_bytes(widths.layer_in(layer), out);
        // neighbour_blocks + 1 would wrap to zero at UINT64_MAX, so that value is refused before
        // the multiplication.
        if (!matrix || neighbour_blocks == UINT64_MAX) return std::nullopt;
        const auto matrices = checked_bytes(*matrix, neighbour_blocks + 1);
        if (!matrices || __builtin_add_overflow(total, *matrices, &total) ||
            __builtin_add_overflow(total, out, &total)) {
            return std::nullopt;
        }
    }
    return total;
}

}  // namespace ferrolinde::neural
