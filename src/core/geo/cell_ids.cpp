/*
 * Parses H3 and S2 cell ids from text, checks resolution and level bounds, and derives a scaffold
 * parent id for H3. Parsing trims Unicode white space and refuses empty and negative text with
 * grid-specific messages. It then picks a radix: a 0x prefix means hexadecimal for both grids;
 * otherwise S2 reads decimal, while H3 reads decimal only when every character is a digit and
 * hexadecimal if not.
 */
#include "core/geo/cell_ids.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::core::geo {

namespace {

// The three refusal messages of one grid, so the shared parser reports failures in that grid's
// wording.
struct GridTexts {
    std::string_view empty;
    std::string_view negative;
    std::string_view malformed;
};

constexpr GridTexts kH3Texts{"H3 IDs must not be empty", "H3 IDs must be non-negative",
                             "H3 IDs must be decimal or hexadecimal integer strings"};
constexpr GridTexts kS2Texts{"S2 IDs must not be empty", "S2 IDs must be non-negative",
                             "S2 IDs must be decimal or 0x-prefixed integer strings"};

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

// The code point starting at `at` and its byte length; a byte that starts no valid sequence is
// taken alone as content (it is never white space).
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte decides the sequence length; continuation bytes and bytes from 0xf8 up give 0,
    // and a sequence running past the end is treated as one invalid byte.
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return {0xfffd, 1};
    // Keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for four.
    std::uint32_t value = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t offset = 1; offset < length; ++offset) {
        const auto next = static_cast<unsigned char>(text[at + offset]);
        if ((next & 0xc0) != 0x80) return {0xfffd, 1};
        // Each continuation byte adds six bits: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the
        // no-break space, which trims as white space.
        value = (value << 6) | (next & 0x3f);
    }
    return {value, length};
}

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text) {
    // begin starts at the size as a not-yet-found mark; end tracks the end of the last content
    // code point, so trailing white space falls outside it.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [code_point, length] = code_point_at(text, at);
        if (!is_white_space(code_point)) {
            if (begin == text.size()) begin = at;
            end = at + length;
        }
        at += length;
    }
    // Text with no content leaves begin at the size and end at 0, giving the empty view.
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool all_decimal_digits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // An empty text does not count as all digits.
    return !text.empty();
}

// The standard unsigned parse: one optional leading "+", then at least one digit of the radix
// (letters of either case), nothing else, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits, int radix) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars accepts no sign and no prefix itself, which is why the '+' is removed first; a
    // value past 2^64 - 1 sets an error and yields nullopt.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, radix);
    // A partial parse, such as "12z", leaves end short of the text and is refused.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::uint64_t parse_id_text(std::string_view text, GridKind grid) {
    const GridTexts& texts = grid == GridKind::H3 ? kH3Texts : kS2Texts;
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) throw_invalid_input(std::string(texts.empty));
    // Checked before parsing so that a leading minus gets its own message rather than the
    // malformed one.
    if (trimmed.front() == '-') throw_invalid_input(std::string(texts.negative));
    std::optional<std::uint64_t> value;
    if (trimmed.size() >= 2 && trimmed[0] == '0' && (trimmed[1] == 'x' || trimmed[1] == 'X')) {
        value = parse_unsigned(trimmed.substr(2), 16);
    } else if (grid == GridKind::S2 || all_decimal_digits(trimmed)) {
        value = parse_unsigned(trimmed, 10);
    } else {
        value = parse_unsigned(trimmed, 16);
    }
    if (!value) throw_invalid_input(std::string(texts.malformed));
    return *value;
}

std::uint8_t normalize_level(std::uint64_t value, std::string_view field_name, std::uint64_t bound) {
    // The bound is inclusive, so H3 accepts 0 to 15 and S2 accepts 0 to 30, and any value that
    // passes fits in a byte.
    if (value > bound) throw_invalid_input(fmt::format("{} must be between 0 and {}", field_name, bound));
    return static_cast<std::uint8_t>(value);
}

constexpr std::string_view kH3ParentMessage = "parent_resolutions must be less than resolution";

}  // namespace

std::uint64_t parse_h3_id_text(std::string_view text) { return parse_id_text(text, GridKind::H3); }

std::uint64_t parse_s2_id_text(std::string_view text) { return parse_id_text(text, GridKind::S2); }

std::uint8_t normalize_h3_resolution(std::uint64_t value, std::string_view field_name) {
    return normalize_level(value, field_name, 15);
}

std::uint8_t normalize_s2_level(std::uint64_t value, std::string_view field_name) {
    return normalize_level(value, field_name, 30);
}

void validate_parent_levels(std::uint8_t level, std::span<const std::uint8_t> parent_levels, GridKind grid) {
    for (const std::uint8_t parent : parent_levels) {
        // An equal level fails too, and an empty list passes.
        if (parent >= level) {
            throw_invalid_input(std::string(grid == GridKind::H3 ? kH3ParentMessage
                                                                 : "parent_levels must be less than level"));
        }
    }
}

std::uint64_t h3_scaffold_parent_id(std::uint64_t cell, std::uint8_t resolution, std::uint8_t parent_resolution) {
    if (parent_resolution >= resolution) throw_invalid_input(std::string(kH3ParentMessage));
    // Each finer level takes three bits: with resolution 9 and parent 5, the cell moves right by
    // 12 bits.
    const unsigned shift = (3u * static_cast<unsigned>(resolution - parent_resolution)) % 64u;
    // Sets the top bit and writes the parent resolution from bit 56 up, above the shifted cell.
    return (std::uint64_t{1} << 63) | (static_cast<std::uint64_t>(parent_resolution) << 56) | (cell >> shift);
}

}  // namespace ferrolinde::core::geo
