#include "geo_st/backend_selection.hpp"

#include <utility>

#include "accelerator/error.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace {

// Read-outs of fewer elements than this run on the CPU: too small to repay a device round trip.
constexpr unsigned __int128 kMinimumAcceleratedWorkload = 16384;

bool equals_ascii_case_insensitive(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        char ch = text[index];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != lower[index]) return false;
    }
    return true;
}

// Runs an accelerator selection, carrying its refusal as InvalidBackend.
template <class Select>
ComputeBackendSelection accelerator_selection(Select&& select) {
    try {
        return ComputeBackendSelection::from_accelerator(select());
    } catch (const accelerator::AcceleratorError& error) {
        throw GeoStError::invalid_backend(error.message());
    }
}

// A read-out of fewer than 16384 elements on a selection other than the CPU moves to the CPU. The
// product is exact in 128 bits, so a product beyond 64 bits counts as large.
bool moves_to_cpu(const ComputeBackendSelection& selection, std::uint64_t rows, std::uint64_t columns) {
    if (selection.selected == "cpu") return false;
    return static_cast<unsigned __int128>(rows) * columns < kMinimumAcceleratedWorkload;
}

ComputeBackendSelection cpu_selection(const std::vector<std::string>& available) {
    return accelerator_selection(
        [&] { return accelerator::detail::resolve_backend_selection_in(std::string_view("cpu"), available); });
}

}  // namespace

ComputeBackendSelection ComputeBackendSelection::from_accelerator(accelerator::BackendSelection selection) {
    return ComputeBackendSelection{std::move(selection.requested), std::move(selection.selected),
                                   std::move(selection.available)};
}

accelerator::BackendSelection ComputeBackendSelection::to_accelerator() const {
    return accelerator::BackendSelection{requested, selected, available};
}

namespace detail {

ComputeBackendSelection resolve_graph_backend_in(std::optional<std::string_view> name,
                                                 std::span<const accelerator::AcceleratorOperation> operations,
                                                 const std::vector<std::string>& available) {
    if (!name || equals_ascii_case_insensitive(*name, "cpu")) return cpu_selection(available);
    try {
        return ComputeBackendSelection::from_accelerator(
            accelerator::detail::select_backend_for_operations_in(name, operations, available));
    } catch (const accelerator::AcceleratorError& error) {
        if (equals_ascii_case_insensitive(*name, "auto")) return cpu_selection(available);
        throw GeoStError::invalid_backend(error.message());
    }
}

ComputeBackendSelection prediction_backend_for_workload_in(ComputeBackendSelection selection, std::uint64_t rows,
                                                           std::uint64_t columns,
                                                           const std::vector<std::string>& available) {
    if (!moves_to_cpu(selection, rows, columns)) return selection;
    return accelerator_selection([&] {
        return accelerator::detail::select_backend_for_operation_in(
            std::string_view("cpu"), accelerator::AcceleratorOperation::Affine, available);
    });
}

}  // namespace detail

// Every selection records the available list, which probes the WebGPU device on first use; a
// misspelt name is refused before that probe, and a selection kept unchanged never asks for it.
ComputeBackendSelection resolve_graph_backend(std::optional<std::string_view> name,
                                              std::span<const accelerator::AcceleratorOperation> operations) {
    if (name && !equals_ascii_case_insensitive(*name, "cpu")) {
        // A misspelt name is refused before the device probe runs.
        try {
            accelerator::parse_compute_backend(name);
        } catch (const accelerator::AcceleratorError& error) {
            throw GeoStError::invalid_backend(error.message());
        }
    }
    return detail::resolve_graph_backend_in(name, operations, accelerator::available_backends());
}

ComputeBackendSelection default_compute_backend_selection() {
    return ComputeBackendSelection::from_accelerator(accelerator::default_backend_selection());
}

ComputeBackendSelection prediction_backend_for_workload(ComputeBackendSelection selection, std::uint64_t rows,
                                                        std::uint64_t columns) {
    if (!moves_to_cpu(selection, rows, columns)) return selection;
    return detail::prediction_backend_for_workload_in(std::move(selection), rows, columns,
                                                      accelerator::available_backends());
}

std::vector<std::string> graph_st_available_backends() { return accelerator::available_backends(); }

}  // namespace ferrolinde::geo_st
