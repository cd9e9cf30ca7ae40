/*
 * Tests whether a text is blank by decoding it one UTF-8 code point at a time from the start.
 */
#include "geo_core/text.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace ferrolinde::geo_core {

namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto decoded = base::decode_utf8(text, at);
        // Stops at the first code point that is not white space or the first undecodable sequence;
        // an empty text never enters the loop and counts as blank.
        if (!decoded || !is_white_space(decoded->code_point)) return false;
        at += decoded->length;
    }
    return true;
}

}  // namespace ferrolinde::geo_core
