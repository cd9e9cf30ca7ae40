#include "neural/debug_text.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace ferrolinde::neural {

namespace {

struct Decoded {
    std::uint32_t code_point;
    std::size_t length;
};

// One UTF-8 sequence at `at`, or nullopt for a byte that does not start a valid one (overlong
// forms, surrogates and values beyond U+10FFFF included).
std::optional<Decoded> decode(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t offset = 1; offset < length; ++offset) {
        const auto next = static_cast<unsigned char>(text[at + offset]);
        if ((next & 0xc0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3f);
    }
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
    return Decoded{value, length};
}

// Characters that do not show on their own: controls, the line and paragraph separators and the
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
        const auto decoded = decode(text, at);
        if (!decoded) {
            out += "\\u{fffd}";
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
                    out.append(text.substr(at, decoded->length));
                }
        }
        at += decoded->length;
    }
    out.push_back('"');
    return out;
}

}  // namespace ferrolinde::neural
