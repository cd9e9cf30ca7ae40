#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"

namespace ferrolinde::geo_st {

// The graph forecasters' own record of a backend choice: the accelerator's selection moved field
// by field. Model configurations hold one each under the key "backend".
struct ComputeBackendSelection {
    std::string requested;               // canonical name asked for ("auto" when none was given)
    std::string selected;                // the backend that runs the model's kernels
    std::vector<std::string> available;  // the accelerator's list at the time of selection

    static ComputeBackendSelection from_accelerator(accelerator::BackendSelection selection);
    accelerator::BackendSelection to_accelerator() const;

    bool operator==(const ComputeBackendSelection&) const = default;
};

// The accelerator operations each forecaster class resolves its backend for, in this order.
namespace graph_operations {
using Op = accelerator::AcceleratorOperation;
inline constexpr Op kDcrnn[] = {Op::Affine, Op::CsrDiffusion, Op::Dense};
inline constexpr Op kStaeformer[] = {Op::Affine, Op::CsrDiffusion};
inline constexpr Op kGraphWaveNet[] = {Op::Affine, Op::CsrDiffusion};
inline constexpr Op kPropagationDelay[] = {Op::CsrDiffusion, Op::Affine};
inline constexpr Op kPaperGraphTransformer[] = {Op::AdamW,       Op::Dense,       Op::LayerNorm,
                                                Op::CsrRowSoftmax, Op::ScalarGraph, Op::ScalarGraphTraining};
}  // namespace graph_operations

// The `backend` option of a forecaster's constructor: none, or "cpu" in any letter case (exactly
// three characters, nothing trimmed), gives the CPU selection; any other name is resolved by the
// accelerator for the operation set, "auto" (any case) falling back to the CPU when the set
// cannot be served. Other failures are InvalidBackend carrying the accelerator's message.
ComputeBackendSelection resolve_graph_backend(std::optional<std::string_view> name,
                                              std::span<const accelerator::AcceleratorOperation> operations);

// The value of a missing "backend" key in a model file: the accelerator's automatic choice on the
// reading machine (requested "auto"). Never fails.
ComputeBackendSelection default_compute_backend_selection();

// Per forecast step: a read-out of rows x columns below 16384 elements runs on the CPU whatever
// the model's selection (a fresh CPU selection); otherwise, or when the model is on the CPU
// already, the selection is returned unchanged.
ComputeBackendSelection prediction_backend_for_workload(ComputeBackendSelection selection, std::uint64_t rows,
                                                        std::uint64_t columns);

// The accelerator's list of usable backends.
std::vector<std::string> graph_st_available_backends();

// The rules above over an explicit list of available backends, so every list can be tested.
namespace detail {
ComputeBackendSelection resolve_graph_backend_in(std::optional<std::string_view> name,
                                                 std::span<const accelerator::AcceleratorOperation> operations,
                                                 const std::vector<std::string>& available);
ComputeBackendSelection prediction_backend_for_workload_in(ComputeBackendSelection selection, std::uint64_t rows,
                                                           std::uint64_t columns,
                                                           const std::vector<std::string>& available);
}  // namespace detail

}  // namespace ferrolinde::geo_st
