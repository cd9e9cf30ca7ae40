/*
 * Hashes text into a 64-bit fingerprint, scales that fingerprint into the unit interval, and
 * formats the schema-hash string from a name, a count and the name's fingerprint.
 */
#include "neural/deep/text_hash.hpp"

#include <array>

#include <fmt/format.h>

namespace ferrolinde::neural {

std::uint64_t text_fingerprint(std::string_view text) {
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    std::array<bool, 256> seen{};
    std::uint64_t distinct = 0;
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        hash = (hash ^ byte) * 0x100000001b3ULL;
        if (!seen[byte]) {
            seen[byte] = true;
            ++distinct;
        }
    }
    // The distinct-byte count is at most 256, so this XOR changes only the low nine bits of the
    // FNV-1a result.
    return hash ^ distinct;
}

double text_unit_hash(std::string_view text) {
    // 2^-64 exactly; the conversion of the fingerprint rounds to nearest.
    return static_cast<double>(text_fingerprint(text)) * 0x1p-64;
}

std::string compute_schema_hash(std::string_view name, std::uint64_t count) {
    return fmt::format("{}:{}:{}", name, count, text_fingerprint(name));
}

}  // namespace ferrolinde::neural
