#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "accelerator/backend.hpp"

namespace ferrolinde::accelerator {

// The size below which model code keeps an operation on the CPU.
inline constexpr std::uint64_t default_minimum_accelerated_size = 16384;

// Whether one call of `operation` with `workload_size` elements is run on
// the selected accelerator or on the CPU. Never fails and touches no device;
// it does not check that the selected backend is available.
WorkloadDecision workload_decision(const BackendSelection& selection,
                                   AcceleratorOperation operation,
                                   std::uint64_t workload_size,
                                   std::uint64_t minimum_accelerated_size);

// Adds two generated f32 vectors of `len` elements (0 counts as 1) on the
// resolved backend and reports the checksum and the time taken.
DispatchReport vector_dispatch_report(std::optional<std::string_view> backend, std::uint64_t len);

}  // namespace ferrolinde::accelerator
