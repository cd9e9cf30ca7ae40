/*
 * Guards against work too large for the machine: checked_bytes multiplies byte counts with
 * overflow detection, physical_memory_bytes reads page count and page size through sysconf, and
 * ensure_fits_in_memory compares an estimate with that total and throws InvalidArgument when the
 * estimate is absent or larger.
 */
#include "neural/graphsage/memory_guard.hpp"

#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

std::optional<std::uint64_t> checked_bytes(std::uint64_t count, std::uint64_t each) noexcept {
    std::uint64_t product = 0;
    // __builtin_mul_overflow returns true when the exact product needs more than 64 bits; for
    // example 2^33 × 2^32 gives nullopt.
    if (__builtin_mul_overflow(count, each, &product)) return std::nullopt;
    return product;
}

std::uint64_t physical_memory_bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when a value cannot be told; the maximum then lets every present estimate
    // pass.
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
    return checked_bytes(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size))
        .value_or(std::numeric_limits<std::uint64_t>::max());
}

void ensure_fits_in_memory(std::string_view what, std::optional<std::uint64_t> bytes) {
    const std::uint64_t memory = physical_memory_bytes();
    if (bytes.has_value() && *bytes <= memory) return;
    const std::string estimate = bytes.has_value() ? fmt::format("{}", *bytes) : std::string("more than 2^64");
    throw_invalid_argument(
        fmt::format("{} needs an estimated {} bytes, more than the {} bytes of memory of this machine", what,
                    estimate, memory));
}

}  // namespace ferrolinde::neural
