#pragma once

// Backend names, availability and selection, plus the records that the
// workload gate and the dispatch probe return (shared with the GPU paths).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/error.hpp"

namespace ferrolinde::accelerator {

// Recognised backend kinds; every kind but Auto is concrete.
enum class ComputeBackend : std::uint8_t { Auto, Cpu, Cuda, DirectMl, Rocm, Metal, WebGpu };

// Canonical lower-case name: "auto", "cpu", "cuda", "directml", "rocm", "metal", "webgpu".
std::string_view compute_backend_name(ComputeBackend backend);

// A missing name means "auto". ASCII capitals are lowered, nothing else is
// normalised; "dml" and "hip" are aliases of directml and rocm.
ComputeBackend parse_compute_backend(std::optional<std::string_view> name);

enum class AcceleratorOperation : std::uint8_t {
    VectorDispatch = 0,
    Affine = 1,
    Dense = 2,
    PairScoring = 3,
    PairwiseDistance = 4,
    CsrDiffusion = 5,
    CsrDiffusionBackward = 6,
    CsrRowSoftmax = 7,
    CsrRowSoftmaxBackward = 8,
    AdamW = 9,
    LayerNorm = 10,
    ScalarGraph = 11,
    ScalarGraphTraining = 12,
    TanhMlpTraining = 13,
};

inline constexpr std::size_t accelerator_operation_count = 14;

// "vector_dispatch", "affine", "dense", ..., "tanh_mlp_training".
std::string_view accelerator_operation_name(AcceleratorOperation operation);

// Exact (case-sensitive) match of an operation name; nullopt when unknown.
std::optional<AcceleratorOperation> parse_accelerator_operation(std::string_view name);

// The backend one model or call runs on. Stored inside models and artifacts.
struct BackendSelection {
    std::string requested;               // canonical name of the request ("auto" when none)
    std::string selected;                // "cpu", "metal" or "webgpu"
    std::vector<std::string> available;  // available_backends() at selection time

    bool operator==(const BackendSelection&) const = default;
};

// The workload gate's answer (see workload.hpp).
struct WorkloadDecision {
    std::string requested;
    std::string selected;
    std::string executed;
    std::string operation;
    std::uint64_t workload_size = 0;
    std::uint64_t minimum_accelerated_size = 0;
    bool accelerated = false;
    std::optional<std::string> fallback_reason;

    bool operator==(const WorkloadDecision&) const = default;
};

// The vector-add probe's report (see workload.hpp); the GPU paths fill it too.
struct DispatchReport {
    std::string requested;
    std::string selected;
    std::string operation;
    std::uint64_t len = 0;
    double checksum = 0.0;
    double expected_checksum = 0.0;
    double elapsed_ms = 0.0;
    bool accelerated = false;
};

// "cpu", then "metal" when this build has Metal, then "webgpu" when the
// process-wide WebGPU device exists (probed once, on the first call).
std::vector<std::string> available_backends();

// True for "cpu", "cuda", "directml", "dml", "rocm", "hip", "metal" and
// "webgpu" exactly; false for "auto" and any other text.
bool is_known_backend_name(std::string_view name);

BackendSelection resolve_backend_selection(std::optional<std::string_view> name);
BackendSelection select_backend_for_operation(std::optional<std::string_view> name,
                                              AcceleratorOperation operation);
BackendSelection select_backend_for_operations(std::optional<std::string_view> name,
                                               std::span<const AcceleratorOperation> operations);

// Resolution of "auto"; never fails.
BackendSelection default_backend_selection();

namespace detail {

// The selection rules over an explicit list of available backends, so that
// every list (with or without Metal or WebGPU) can be exercised on any machine.
BackendSelection resolve_backend_selection_in(std::optional<std::string_view> name,
                                              std::vector<std::string> available);
BackendSelection select_backend_for_operation_in(std::optional<std::string_view> name,
                                                 AcceleratorOperation operation,
                                                 std::vector<std::string> available);
BackendSelection select_backend_for_operations_in(std::optional<std::string_view> name,
                                                  std::span<const AcceleratorOperation> operations,
                                                  std::vector<std::string> available);

}  // namespace detail

}  // namespace ferrolinde::accelerator
