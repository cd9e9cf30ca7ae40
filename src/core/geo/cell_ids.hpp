#pragma once

// Strict checks of H3 (resolutions 0-15) and S2 (levels 0-30) cell identifiers for sparse cell
// features. An identifier is any unsigned 64-bit value: nothing here looks inside it beyond the
// bit arithmetic of the scaffold parent. Every failure is CoreError::InvalidInput.

#include <cstdint>
#include <span>
#include <string_view>

namespace ferrolinde::core::geo {

enum class GridKind { H3, S2 };

// Trimmed of Unicode white space; "0x"/"0X" selects base 16 for the rest, a text of decimal digits
// only is base 10, anything else is read in base 16 whole (so "+10" is sixteen). One leading "+"
// is allowed in the digits. Messages: "H3 IDs must not be empty", "H3 IDs must be non-negative",
// "H3 IDs must be decimal or hexadecimal integer strings".
std::uint64_t parse_h3_id_text(std::string_view text);

// The same, but base 16 only after the "0x" prefix and base 10 otherwise; messages name S2 and
// "S2 IDs must be decimal or 0x-prefixed integer strings".
std::uint64_t parse_s2_id_text(std::string_view text);

// The value as a resolution when at most 15 (H3) or a level when at most 30 (S2), else
// "{field} must be between 0 and {bound}".
std::uint8_t normalize_h3_resolution(std::uint64_t value, std::string_view field_name);
std::uint8_t normalize_s2_level(std::uint64_t value, std::string_view field_name);

// Every parent strictly below `level`, else "parent_resolutions must be less than resolution" (H3)
// or "parent_levels must be less than level" (S2) at the first that is not.
void validate_parent_levels(std::uint8_t level, std::span<const std::uint8_t> parent_levels, GridKind grid);

// The synthetic parent key 2^63 | (parent << 56) | (cell >> (3 (resolution - parent) mod 64)): bit
// 63 is never set in an H3 index, so the key cannot equal a cell, and cells that agree in all but
// their lowest 3 (resolution - parent) bits share it. The shift is taken mod 64 so that
// resolutions above 15 (which callers normalise away) still give a defined key. Fails unless
// parent < resolution.
std::uint64_t h3_scaffold_parent_id(std::uint64_t cell, std::uint8_t resolution, std::uint8_t parent_resolution);

}  // namespace ferrolinde::core::geo
