/*
 * Decides whether a geometric feature computation runs on the accelerator, and returns the backend
 * selection only when the workload decision accepts it.
 */
#include "geo_core/feature_backend.hpp"

#include "accelerator/workload.hpp"

namespace ferrolinde::geo_core {

namespace {

bool names_cpu(std::string_view name) {
    return name.size() == 3 && (name[0] | 0x20) == 'c' && (name[1] | 0x20) == 'p' && (name[2] | 0x20) == 'u';
}

}  // namespace

std::optional<accelerator::BackendSelection> accelerated_selection(std::optional<std::string_view> backend,
                                                                   accelerator::AcceleratorOperation operation,
                                                                   std::uint64_t workload, std::uint64_t threshold) {
    // Returning before `select_backend_for_operation` means an absent or "cpu" name never reaches
    // the accelerator at all.
    if (!backend || names_cpu(*backend)) return std::nullopt;
    accelerator::BackendSelection selection =
        on_accelerator([&] { return accelerator::select_backend_for_operation(backend, operation); });
    // A valid selection whose workload is below its threshold still falls back to the processor.
    if (!accelerator::workload_decision(selection, operation, workload, threshold).accelerated) return std::nullopt;
    return selection;
}

}  // namespace ferrolinde::geo_core
