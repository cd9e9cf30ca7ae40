/*
 * Decides, per call, whether an operation runs on the selected accelerator or on the CPU, and runs
 * the vector-add diagnostic on whichever backend the selection resolves to. workload_decision only
 * compares the backend name and sizes, while vector_dispatch_report resolves the backend first and
 * then calls the CPU, WebGPU or Metal report function.
 */
#include "accelerator/workload.hpp"

#include <fmt/format.h>

#include <string>

#include "accelerator/cpu/cpu_kernels.hpp"
#include "accelerator/metal/metal_backend.hpp"
#include "accelerator/refusal.hpp"
#include "accelerator/webgpu/webgpu_backend.hpp"

namespace ferrolinde::accelerator {

WorkloadDecision workload_decision(const BackendSelection& selection,
                                   AcceleratorOperation operation,
                                   std::uint64_t workload_size,
                                   std::uint64_t minimum_accelerated_size) {
    const bool non_cpu = selection.selected != "cpu";
    // For example, webgpu with size 1000 and threshold 16384 executes on cpu with a fallback
    // reason, while size 16384 qualifies because the test is >=; a cpu selection is never marked
    // accelerated.
    const bool accelerated = non_cpu && workload_size >= minimum_accelerated_size;
    WorkloadDecision decision;
    decision.requested = selection.requested;
    decision.selected = selection.selected;
    decision.executed = accelerated ? selection.selected : std::string("cpu");
    decision.operation = std::string(accelerator_operation_name(operation));
    decision.workload_size = workload_size;
    decision.minimum_accelerated_size = minimum_accelerated_size;
    decision.accelerated = accelerated;
    if (non_cpu && !accelerated) {
        decision.fallback_reason = fmt::format("workload size {} is below the accelerated dispatch threshold {}",
                                               workload_size, minimum_accelerated_size);
    }
    return decision;
}

DispatchReport vector_dispatch_report(std::optional<std::string_view> backend, std::uint64_t len) {
    BackendSelection selection = resolve_backend_selection(backend);
    // A zero length is raised to one element, so every backend gets a non-empty vector.
    const std::uint64_t count = len == 0 ? 1 : len;
    const std::string& selected = selection.selected;
    if (selected == "cpu") return cpu_vector_add_report(selection, count);
    if (selected == "webgpu") return webgpu_vector_add_report(selection, count);
    if (selected == "metal") return metal_vector_add_report(selection, count);
    // Any other selected name is passed to refuse_backend for this operation, and there is no
    // return after it.
    refuse_backend(AcceleratorOperation::VectorDispatch, selected);
}

}  // namespace ferrolinde::accelerator
