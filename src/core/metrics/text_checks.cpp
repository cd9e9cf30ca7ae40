/*
 * Decides whether UTF-8 text holds only white space. It decodes one code point at a time and stops
 * at the first one that is outside a fixed white-space set.
 */
#include "core/metrics/text_checks.hpp"

#include <cstdint>

namespace ferrolinde::core {

namespace {

bool is_white_space(std::uint32_t code_point) noexcept {
    // Covers tab, line feed, vertical tab, form feed and carriage return, then U+2000 to U+200A.
    if (code_point >= 0x09 && code_point <= 0x0D) return true;
    if (code_point >= 0x2000 && code_point <= 0x200A) return true;
    switch (code_point) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool is_blank_text(std::string_view text) noexcept {
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::uint32_t code_point = 0;
        std::size_t length = 0;
        if (lead < 0x80) {
            code_point = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            code_point = lead & 0x1F;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            code_point = lead & 0x0F;
            length = 3;
        } else {
            // Four-byte sequences hold no white space; invalid bytes are content.
            return false;
        }
        // A sequence cut off by the end of the text, or a following byte that is not 10xxxxxx,
        // makes the text non-blank.
        if (index + length > text.size()) return false;
        for (std::size_t offset = 1; offset < length; ++offset) {
            const auto next = static_cast<unsigned char>(text[index + offset]);
            if ((next & 0xC0) != 0x80) return false;
            // For C2 A0 this gives (0x02 << 6) | 0x20 = 0xA0, which is in the white-space set.
            code_point = (code_point << 6) | (next & 0x3F);
        }
        if (!is_white_space(code_point)) return false;
        index += length;
    }
    // Also reached for empty text.
    return true;
}

}  // namespace ferrolinde::core
