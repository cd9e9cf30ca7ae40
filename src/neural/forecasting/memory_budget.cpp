/*
 * Guards allocation sizes that come from callers. Products and sums saturate at the largest 64-bit
 * value instead of wrapping, so an overflowing request still compares as too large against the
 * physical memory budget.
 */
#include "neural/forecasting/memory_budget.hpp"

#include <unistd.h>

#include <limits>

namespace ferrolinde::neural {

namespace {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t memory_budget_bytes() {
    // Computed once per process from sysconf; either query failing gives 2^40.
    static const std::uint64_t budget = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 40;
        return saturating_product({static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size)});
    }();
    return budget;
}

std::uint64_t saturating_product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t product = 1;
    for (const std::uint64_t factor : factors) {
        // A zero factor gives 0 even after an earlier factor saturated the product.
        if (factor == 0) return 0;
        if (product > kLargest / factor) {
            product = kLargest;
        } else {
            product *= factor;
        }
    }
    return product;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > kLargest - b ? kLargest : a + b; }

bool fits_memory_budget(std::uint64_t bytes) { return bytes <= memory_budget_bytes(); }

}  // namespace ferrolinde::neural
