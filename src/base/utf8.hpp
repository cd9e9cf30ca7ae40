#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferrolinde::base {

struct Utf8Sequence {
    std::uint32_t code_point;
    std::size_t length;  // bytes taken
};

// One UTF-8 sequence at `at` (which must lie inside the text), or nullopt for a byte that does not
// start a valid one (overlong forms, surrogates and values beyond U+10FFFF included).
std::optional<Utf8Sequence> decode_utf8(std::string_view text, std::size_t at);

}  // namespace ferrolinde::base
