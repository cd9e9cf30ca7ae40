/*
 * Parses backend names, lists the backends this build can run, and turns a request, optionally
 * tied to one or more operations, into a BackendSelection of requested name, selected backend and
 * available list. The public selectors parse the name, build the list with available_backends, and
 * pass both to the detail functions. Those functions take the list as a parameter, so they work
 * from whatever list they are given. Auto prefers a non-cpu entry. A concrete name must appear in
 * the list, except "cpu", which is always accepted.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "accelerator/backend.hpp"
#include "accelerator/webgpu/webgpu_backend.hpp"
#include "base/error.hpp"

namespace ferrolinde::accelerator {

namespace {

// Metal exists only in builds for Apple platforms; elsewhere "metal" is
// never listed and an explicit request for it fails at selection.
#if defined(__APPLE__)
constexpr bool metal_in_build = true;
#else
constexpr bool metal_in_build = false;
#endif

// Indexed by the numeric value of AcceleratorOperation, both here and in the reverse lookup, so
// the order of the entries must follow the enumerators' values.
constexpr std::array<std::string_view, accelerator_operation_count> operation_names = {
    "vector_dispatch",
    "affine",
    "dense",
    "pair_scoring",
    "pairwise_distance",
    "csr_diffusion",
    "csr_diffusion_backward",
    "csr_row_softmax",
    "csr_row_softmax_backward",
    "adamw",
    "layer_norm",
    "scalar_graph",
    "scalar_graph_training",
    "tanh_mlp_training",
};

// Joins the items with ", ", e.g. {"cpu", "webgpu"} becomes "cpu, webgpu".
std::string join(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The backend that runs a concrete request, or the not-available error.
std::string resolve_concrete(ComputeBackend backend, const std::vector<std::string>& available) {
    // CPU is accepted even when missing from the list. Any other concrete name must be listed,
    // e.g. "cuda" with {"cpu", "webgpu"} throws "requested compute backend cuda is not available
    // in this build; available backends: cpu, webgpu".
    const std::string name(compute_backend_name(backend));
    if (backend == ComputeBackend::Cpu || contains(available, name)) {
        return name;
    }
    throw_invalid_argument(fmt::format(
        "requested compute backend {} is not available in this build; available backends: {}", name,
        join(available)));
}

// Auto for operations: the first listed accelerator that implements them,
// else the CPU when listed.
std::optional<std::string> auto_for_operations(const std::vector<std::string>& available) {
    // List entries that are not known backend names are skipped, so {"cpu", "metal"} yields
    // "metal". A list holding neither a known accelerator nor "cpu" yields nullopt, and the
    // callers turn that into an error.
    for (const auto& name : available) {
        if (name != "cpu" && is_known_backend_name(name)) {
            return name;
        }
    }
    if (contains(available, "cpu")) {
        return std::string("cpu");
    }
    return std::nullopt;
}

}  // namespace

// Returns the canonical lower-case name; the aliases "dml" and "hip" are never returned.
std::string_view compute_backend_name(ComputeBackend backend) {
    switch (backend) {
        case ComputeBackend::Auto: return "auto";
        case ComputeBackend::Cpu: return "cpu";
        case ComputeBackend::Cuda: return "cuda";
        case ComputeBackend::DirectMl: return "directml";
        case ComputeBackend::Rocm: return "rocm";
        case ComputeBackend::Metal: return "metal";
        case ComputeBackend::WebGpu: return "webgpu";
    }
    FL_ENSURE(false, "unknown ComputeBackend value");
    return {};
}

ComputeBackend parse_compute_backend(std::optional<std::string_view> name) {
    // A missing name means auto. Only ASCII A to Z are lowered, so "CPU" becomes "cpu", but
    // nothing is trimmed, so " cpu" is unknown. The error message shows the lowered text.
    std::string lowered(name.value_or("auto"));
    for (char& ch : lowered) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    if (lowered == "auto") return ComputeBackend::Auto;
    if (lowered == "cpu") return ComputeBackend::Cpu;
    if (lowered == "cuda") return ComputeBackend::Cuda;
    if (lowered == "directml" || lowered == "dml") return ComputeBackend::DirectMl;
    if (lowered == "rocm" || lowered == "hip") return ComputeBackend::Rocm;
    if (lowered == "metal") return ComputeBackend::Metal;
    if (lowered == "webgpu") return ComputeBackend::WebGpu;
    throw_invalid_argument(fmt::format(
        "unknown compute backend {}; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu",
        lowered));
}

std::string_view accelerator_operation_name(AcceleratorOperation operation) {
    // The FL_ENSURE rejects a value cast from outside the enum range before it can index past the
    // table.
    const auto index = static_cast<std::size_t>(operation);
    FL_ENSURE(index < operation_names.size(), "unknown AcceleratorOperation value");
    return operation_names[index];
}

std::optional<AcceleratorOperation> parse_accelerator_operation(std::string_view name) {
    for (std::size_t index = 0; index < operation_names.size(); ++index) {
        if (operation_names[index] == name) {
            // Unknown names give nullopt rather than throwing; the caller decides whether that is
            // an error.
            return static_cast<AcceleratorOperation>(index);
        }
    }
    return std::nullopt;
}

std::vector<std::string> available_backends() {
    // "cpu" always comes first, then metal, then webgpu. Because auto takes the first non-cpu
    // entry, an Apple build that also has WebGPU picks metal.
    std::vector<std::string> list{"cpu"};
    if (metal_in_build) {
        list.emplace_back("metal");
    }
    if (webgpu_available()) {
        list.emplace_back("webgpu");
    }
    return list;
}

bool is_known_backend_name(std::string_view name) {
    return name == "cpu" || name == "cuda" || name == "directml" || name == "dml" || name == "rocm" ||
           name == "hip" || name == "metal" || name == "webgpu";
}

namespace detail {

BackendSelection resolve_backend_selection_in(std::optional<std::string_view> name,
                                              std::vector<std::string> available) {
    const ComputeBackend backend = parse_compute_backend(name);
    // Plain auto takes any non-cpu entry, even one that is not a known backend name, unlike
    // auto_for_operations. An empty list still yields "cpu".
    if (backend == ComputeBackend::Auto) {
        std::string selected = "cpu";
        for (const auto& entry : available) {
            if (entry != "cpu") {
                selected = entry;
                break;
            }
        }
        return BackendSelection{"auto", std::move(selected), std::move(available)};
    }
    std::string selected = resolve_concrete(backend, available);
    // The requested field stores the canonical name, so a request for "Metal" is recorded as
    // "metal".
    return BackendSelection{std::string(compute_backend_name(backend)), std::move(selected), std::move(available)};
}

BackendSelection select_backend_for_operation_in(std::optional<std::string_view> name,
                                                 AcceleratorOperation operation,
                                                 std::vector<std::string> available) {
    const ComputeBackend backend = parse_compute_backend(name);
    if (backend == ComputeBackend::Auto) {
        auto selected = auto_for_operations(available);
        if (!selected) {
            throw_invalid_argument(
                fmt::format("no available backend implements operation {}", accelerator_operation_name(operation)));
        }
        return BackendSelection{"auto", std::move(*selected), std::move(available)};
    }
    std::string selected = resolve_concrete(backend, available);
    if (!is_known_backend_name(selected)) {
        throw_invalid_argument(fmt::format("requested backend {} is available but does not implement operation {}",
                                           selected, accelerator_operation_name(operation)));
    }
    return BackendSelection{std::string(compute_backend_name(backend)), std::move(selected), std::move(available)};
}

BackendSelection select_backend_for_operations_in(std::optional<std::string_view> name,
                                                  std::span<const AcceleratorOperation> operations,
                                                  std::vector<std::string> available) {
    // An empty operation set behaves exactly like resolve_backend_selection_in, including the cpu
    // result for a list without "cpu".
    if (operations.empty()) {
        return resolve_backend_selection_in(name, std::move(available));
    }
    // The operation names are built before the backend name is parsed, so within this function an
    // out-of-range operation is reported ahead of a bad backend name.
    std::vector<std::string> operation_list;
    operation_list.reserve(operations.size());
    for (const auto operation : operations) {
        operation_list.emplace_back(accelerator_operation_name(operation));
    }
    const ComputeBackend backend = parse_compute_backend(name);
    if (backend == ComputeBackend::Auto) {
        auto selected = auto_for_operations(available);
        if (!selected) {
            throw_invalid_argument(
                fmt::format("no available backend implements complete operation set: {}", join(operation_list)));
        }
        return BackendSelection{"auto", std::move(*selected), std::move(available)};
    }
    std::string selected = resolve_concrete(backend, available);
    // Whether a backend implements an operation depends only on its name being
    // known, so a known backend lacks nothing; what it really runs is decided
    // inside each operation.
    if (!is_known_backend_name(selected)) {
        throw_invalid_argument(fmt::format("requested backend {} is available but lacks required operations: {}",
                                           selected, join(operation_list)));
    }
    return BackendSelection{std::string(compute_backend_name(backend)), std::move(selected), std::move(available)};
}

}  // namespace detail

// The public selectors parse the name before they take the backend list, so
// a misspelt name fails without running the one-time WebGPU device probe.

BackendSelection resolve_backend_selection(std::optional<std::string_view> name) {
    // The result is discarded; the call is made only for the exception it throws on a bad name,
    // and the detail function parses the name again.
    parse_compute_backend(name);
    return detail::resolve_backend_selection_in(name, available_backends());
}

BackendSelection select_backend_for_operation(std::optional<std::string_view> name,
                                              AcceleratorOperation operation) {
    parse_compute_backend(name);
    return detail::select_backend_for_operation_in(name, operation, available_backends());
}

BackendSelection select_backend_for_operations(std::optional<std::string_view> name,
                                               std::span<const AcceleratorOperation> operations) {
    parse_compute_backend(name);
    return detail::select_backend_for_operations_in(name, operations, available_backends());
}

// Asks for auto with no name. Any AcceleratorError is rethrown as base::Fault carrying its debug
// text, because CPU is expected to be selectable in every build.
BackendSelection default_backend_selection() {
    try {
        return resolve_backend_selection(std::nullopt);
    } catch (const AcceleratorError& error) {
        throw base::Fault(fmt::format("CPU backend is always available: {}", error.debug_string()));
    }
}

}  // namespace ferrolinde::accelerator
