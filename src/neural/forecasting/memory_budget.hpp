#pragma once

// Sizes that come from callers (a horizon, a Fourier order, layer widths) drive allocations. They
// are compared with the machine's memory before anything is allocated, so an absurd request is
// refused with a message instead of ending in an allocation failure halfway through a fit.

#include <cstdint>
#include <initializer_list>

namespace ferrolinde::neural {

// The physical memory of the machine in bytes (2^40 when the system does not say).
std::uint64_t memory_budget_bytes();

// The product of the factors, saturating at the largest value instead of wrapping.
std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors);

// a + b, saturating.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b);

// Whether `bytes` fits within the memory budget.
bool fits_memory_budget(std::uint64_t bytes);

}  // namespace ferrolinde::neural
