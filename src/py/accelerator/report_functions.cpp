// What the accelerator can do and would do, as compact JSON texts: the capability listing, the
// vector-addition probe (also under the deep family's name), the workload gate's decision, and the
// list of usable backends. These keep the interpreter lock for the whole call, the probe included:
// they are cheap, and the first listing creates the process-wide WebGPU device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "accelerator/backend.hpp"
#include "accelerator/workload.hpp"
#include "py/accelerator/family.hpp"
#include "py/kit/backend_json.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/entries.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/options.hpp"

namespace ferrolinde::py::accelerator_family {

namespace {

namespace acc = ferrolinde::accelerator;
using kit::Call;
using kit::Owned;

std::optional<std::string_view> backend_name(const std::optional<std::string>& backend) {
    if (backend) return std::string_view(*backend);
    return std::nullopt;
}

// "unknown accelerator operation \"Dense\"; expected one of vector_dispatch, affine, ...".
acc::AcceleratorOperation parse_operation(std::string_view name) {
    if (const auto operation = acc::parse_accelerator_operation(name)) return *operation;
    std::string names;
    for (std::size_t index = 0; index < acc::accelerator_operation_count; ++index) {
        if (index != 0) names += ", ";
        names += acc::accelerator_operation_name(static_cast<acc::AcceleratorOperation>(index));
    }
    kit::throw_value_error(
        fmt::format("unknown accelerator operation {}; expected one of {}", kit::quoted(name), names));
}

Owned capabilities_value() { return kit::to_py(kit::accelerator_capabilities_json()); }

// Shared by accelerator_dispatch_report_value and deep_backend_dispatch_report_value.
Owned dispatch_report_value(Call& call) {
    const auto backend = call.get(0, kit::to_optional_str);
    const auto len = call.get(1, kit::to_u64);
    // Any length is accepted; a long probe still stops at Ctrl-C.
    const acc::DispatchReport report =
        kit::with_lock_interruptible([&] { return acc::vector_dispatch_report(backend_name(backend), len); });
    return kit::to_py(kit::dispatch_report_json(report));
}

Owned deep_dispatch_report_value(Call& call) { return dispatch_report_value(call); }

Owned workload_decision_value(Call& call) {
    const auto backend = call.get(0, kit::to_optional_str);
    const auto operation_name = call.get(1, kit::to_str);
    const auto workload_size = call.get(2, kit::to_u64);
    const auto minimum_accelerated_size = call.get(3, kit::to_u64);
    const acc::AcceleratorOperation operation = parse_operation(operation_name);
    const acc::BackendSelection selection = acc::select_backend_for_operation(backend_name(backend), operation);
    const acc::WorkloadDecision decision =
        acc::workload_decision(selection, operation, workload_size, minimum_accelerated_size);
    return kit::to_py(kit::workload_decision_json(decision));
}

Owned deep_available_backends_value() { return kit::to_py(acc::available_backends()); }

}  // namespace

void register_report_functions(kit::ModuleBuilder& module) {
    module.function<deep_available_backends_value>("deep_available_backends_value");
    module.function<capabilities_value>("accelerator_capabilities_value");
    module.function<dispatch_report_value>("accelerator_dispatch_report_value", "backend=None, len=4096");
    module.function<workload_decision_value>("accelerator_workload_decision_value",
        "backend, operation, workload_size, minimum_accelerated_size");
    module.function<deep_dispatch_report_value>("deep_backend_dispatch_report_value", "backend=None, len=4096");
}

}  // namespace ferrolinde::py::accelerator_family
