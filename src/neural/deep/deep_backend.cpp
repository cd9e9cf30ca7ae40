/*
 * Backend selection and sliced training for the deep models. Selections go through
 * deep_accelerator_call, so accelerator failures surface as InvalidArgument.
 * selection_for_workload drops small workloads to the CPU. train_tanh_mlp_in_slices splits the
 * epochs into calls of about kSliceWork multiply-adds, checking for interrupts before each call.
 */
#include "neural/deep/deep_backend.hpp"

#include <algorithm>

#include "base/interrupt.hpp"

namespace ferrolinde::neural {

namespace acc = ferrolinde::accelerator;

acc::BackendSelection select_deep_backend(std::optional<std::string_view> name, acc::AcceleratorOperation operation) {
    return deep_accelerator_call([&] { return acc::select_backend_for_operation(name, operation); });
}

acc::BackendSelection select_deep_backend(std::optional<std::string_view> name,
                                          std::span<const acc::AcceleratorOperation> operations) {
    return deep_accelerator_call([&] { return acc::select_backend_for_operations(name, operations); });
}

acc::BackendSelection selection_for_workload(const acc::BackendSelection& selection,
                                             acc::AcceleratorOperation operation,
                                             std::initializer_list<std::uint64_t> factors) {
    // A CPU selection is returned unchanged, without computing the workload.
    if (is_cpu_selection(selection)) return selection;
    std::uint64_t workload = 1;
    for (const std::uint64_t factor : factors) {
        // An overflowing product counts as large and keeps the selection. For example, factors
        // {64, 128} give 8192, below 16384, so the CPU is chosen; {128, 128} reach 16384 and keep
        // the accelerator.
        if (__builtin_mul_overflow(workload, factor, &workload)) return selection;
    }
    if (workload >= deep_accelerated_minimum) return selection;
    return select_deep_backend("cpu", operation);
}

void train_tanh_mlp_in_slices(const acc::BackendSelection& selection, acc::FloatRows inputs,
                              std::span<const float> targets, std::size_t hidden_size, std::uint64_t epochs,
                              float learning_rate, std::span<float> parameters) {
    // About a million multiply-adds per call: well under the poll interval on any device, while
    // the transfers of a call stay small beside its arithmetic.
    constexpr std::uint64_t kSliceWork = std::uint64_t{1} << 20;
    const std::uint64_t width = inputs.empty() ? 0 : inputs.front().size();
    std::uint64_t epoch_work = 1;
    // Work per epoch is rows × hidden × (width + 2). Zero factors count as 1, so epoch_work never
    // reaches zero and the division below is safe. An overflow caps epoch_work at kSliceWork,
    // which gives one epoch per call.
    for (const std::uint64_t factor : {std::uint64_t{inputs.size()}, std::uint64_t{hidden_size}, width + 2}) {
        if (__builtin_mul_overflow(epoch_work, std::max<std::uint64_t>(factor, 1), &epoch_work)) {
            epoch_work = kSliceWork;
            break;
        }
    }
    // For example, 100 rows, hidden 16 and width 14 give 25600 per epoch, so 1048576 / 25600 = 40
    // epochs per call. 1000 rows, hidden 32 and width 30 give 1024000, so one epoch per call.
    const std::uint64_t slice = std::max<std::uint64_t>(kSliceWork / epoch_work, 1);
    std::uint64_t done = 0;
    // The do-while runs at least once. With zero epochs, one call is still made with a count of 0.
    do {
        base::check_interrupt();
        const std::uint64_t count = std::min(slice, epochs - done);
        deep_accelerator_call([&] {
            acc::dispatch_train_tanh_mlp(selection, inputs, targets, hidden_size, count, learning_rate, parameters);
        });
        // count is at most epochs − done, so done never passes epochs and the loop ends exactly at
        // it.
        done += count;
    } while (done < epochs);
}

}  // namespace ferrolinde::neural
