#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrolinde::neural {

// `count` × `each`, or nothing when the product does not fit in 64 bits.
std::optional<std::uint64_t> checked_bytes(std::uint64_t count, std::uint64_t each) noexcept;

// Refuses, before anything is allocated, work whose own buffers could never fit: `bytes` (absent
// when the estimate overflowed) above the machine's physical memory throws InvalidArgument
// "{what} needs an estimated {bytes} bytes, more than the {memory} bytes of memory of this
// machine". Sizes that reach the library from callers (a node count, an epoch count, layer widths)
// would otherwise end in an allocation failure or the system's out-of-memory killer.
void ensure_fits_in_memory(std::string_view what, std::optional<std::uint64_t> bytes);

// The machine's physical memory in bytes (sysconf), or 2^64 - 1 when it cannot be told.
std::uint64_t physical_memory_bytes() noexcept;

}  // namespace ferrolinde::neural
