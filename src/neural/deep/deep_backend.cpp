#include "neural/deep/deep_backend.hpp"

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
    if (is_cpu_selection(selection)) return selection;
    std::uint64_t workload = 1;
    for (const std::uint64_t factor : factors) {
        if (__builtin_mul_overflow(workload, factor, &workload)) return selection;
    }
    if (workload >= deep_accelerated_minimum) return selection;
    return select_deep_backend("cpu", operation);
}

}  // namespace ferrolinde::neural
