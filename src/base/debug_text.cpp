/*
 * Renders text in a quoted, escaped form for messages by walking it one UTF-8 sequence at a time.
 * Each decoded code point is escaped by name, written as hex when invisible, or copied as its
 * original bytes, and input that does not decode is replaced one byte at a time.
 */
#include "base/debug_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace ferrolinde::base {

namespace {

// Characters that do not show on their own: controls, the line and paragraph separators, and the
// invisible format characters most likely to hide in pasted text.
bool is_invisible(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206f) ||
           c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || c == 0xfffe || c == 0xffff;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t at = 0;
    while (at < text.size()) {
        const auto decoded = decode_utf8(text, at);
        if (!decoded) {
            out += "\\u{fffd}";
            // Only one byte is skipped, so decoding starts again at the next byte and each
            // undecodable byte gets its own replacement.
            ++at;
            continue;
        }
        const std::uint32_t c = decoded->code_point;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (is_invisible(c)) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    // The original bytes are copied as they are, not re-encoded from the code
                    // point.
                    out.append(text.substr(at, decoded->length));
                }
        }
        at += decoded->length;
    }
    out.push_back('"');
    return out;
}

}  // namespace ferrolinde::base
