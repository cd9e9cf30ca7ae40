#pragma once

// Backend choice of the geometric feature rows: a small input stays on the processor in double
// precision; only a selected backend other than "cpu" with a workload at its threshold runs on the
// accelerator, in single precision. Accelerator refusals become GeoCoreError::InvalidInput with
// the accelerator's text unchanged.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "accelerator/backend.hpp"
#include "accelerator/error.hpp"
#include "geo_core/geo_core_error.hpp"

namespace ferrolinde::geo_core {

// The selection to run `operation` on, or nullopt for the processor path. `backend` is validated
// whatever the workload; an absent name, and any spelling of "cpu", mean the processor without
// asking the accelerator (which would probe its devices).
std::optional<accelerator::BackendSelection> accelerated_selection(std::optional<std::string_view> backend,
                                                                   accelerator::AcceleratorOperation operation,
                                                                   std::uint64_t workload, std::uint64_t threshold);

// Runs an accelerator call, turning its refusal into this library's error.
template <class Call>
decltype(auto) on_accelerator(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
}

}  // namespace ferrolinde::geo_core
