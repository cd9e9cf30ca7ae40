#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Text hashes of the deep models: the fingerprint behind the schema hash of every deep artifact,
// the pair buckets and the id-derived features of the directional pair model.
namespace ferrolinde::neural {

// FNV-1a over the UTF-8 bytes (offset basis 0x14650fb0739d0383, prime 0x100000001b3, wrapping),
// then XOR-ed with the number of distinct byte values in the text.
std::uint64_t text_fingerprint(std::string_view text);

// The fingerprint scaled into [0, 1): fingerprint × 2^-64.
double text_unit_hash(std::string_view text);

// "{name}:{count}:{fingerprint of name}", stored as `schema_hash`; informational, never compared.
std::string compute_schema_hash(std::string_view name, std::uint64_t count);

}  // namespace ferrolinde::neural
