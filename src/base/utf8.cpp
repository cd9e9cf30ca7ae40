/*
 * Decodes one UTF-8 sequence at a byte offset into its code point and byte count, or gives nothing
 * when the bytes there are not a complete, shortest-form encoding of a Unicode scalar value.
 */
#include "base/utf8.hpp"

namespace ferrolinde::base {

std::optional<Utf8Sequence> decode_utf8(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return Utf8Sequence{lead, 1};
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
    // A sequence cut off by the end of the text is refused here, before any continuation byte past
    // the end is read.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t index = 1; index < length; ++index) {
        const unsigned char next = byte(at + index);
        if ((next & 0xc0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3f);
    }
    // The minimum for each length refuses overlong forms: C0 80 decodes to (0 << 6) | 0 = 0, below
    // 0x80, so it is refused. C3 A9 gives (3 << 6) | 0x29 = 0xE9 and is accepted with length 2.
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
    return Utf8Sequence{value, length};
}

}  // namespace ferrolinde::base
