#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "accelerator/backend.hpp"
#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "neural/neural_error.hpp"

// How the deep models talk to the accelerator: its refusals become the neural library's argument
// error with the accelerator's text, and small workloads run on the CPU even when a model stores
// an accelerated selection.
namespace ferrolinde::neural {

// Below this many elements a kernel call stays on the CPU: shipping the data to a device costs
// more than the arithmetic.
inline constexpr std::uint64_t deep_accelerated_minimum = 16384;

// Runs an accelerator call, rethrowing its failure as InvalidArgument with the same text.
template <class Call>
decltype(auto) deep_accelerator_call(Call&& call) {
    try {
        return call();
    } catch (const accelerator::AcceleratorError& error) {
        throw NeuralError::invalid_argument(error.what());
    }
}

// A selection is the CPU path when its selected name is exactly "cpu".
inline bool is_cpu_selection(const accelerator::BackendSelection& selection) { return selection.selected == "cpu"; }

// The fits' selections: the named backend (absent or "auto": the accelerator's choice) for one
// operation or for a set of operations.
accelerator::BackendSelection select_deep_backend(std::optional<std::string_view> name,
                                                  accelerator::AcceleratorOperation operation);
accelerator::BackendSelection select_deep_backend(std::optional<std::string_view> name,
                                                  std::span<const accelerator::AcceleratorOperation> operations);

// `selection`, or the CPU selection for `operation` when `selection` is accelerated but the
// workload (the product of `factors`, an overflowing product counting as large) is below
// `deep_accelerated_minimum`.
accelerator::BackendSelection selection_for_workload(const accelerator::BackendSelection& selection,
                                                     accelerator::AcceleratorOperation operation,
                                                     std::initializer_list<std::uint64_t> factors);

// The accelerator's tanh-MLP training (dispatch_train_tanh_mlp) over `epochs`, cut into calls of
// whole epochs with an interrupt check between them. The training is plain per-sample SGD whose
// only state is the parameter vector, so the calls give exactly the parameters of one call over
// every epoch; a single call would run to its end however long it takes. Failures are the
// accelerator's, rethrown as InvalidArgument.
void train_tanh_mlp_in_slices(const accelerator::BackendSelection& selection, accelerator::FloatRows inputs,
                              std::span<const float> targets, std::size_t hidden_size, std::uint64_t epochs,
                              float learning_rate, std::span<float> parameters);

}  // namespace ferrolinde::neural
