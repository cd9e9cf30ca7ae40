/*
 * Normalises option names given as UTF-8 text and maps them onto configuration enums. A small
 * UTF-8 decoder feeds both the Unicode white-space trim and the quoting routine. Bytes that do not
 * start a valid sequence decode as U+FFFD and are consumed one at a time, so both loops always
 * advance and never read past the end. normalize_option_name builds on trim_lower_option_name,
 * which lower-cases only ASCII letters after trimming. The two parsers compare the normalised text
 * against fixed spellings and call throw_value_error for anything else.
 */
#include "py/kit/options.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "py/kit/exceptions.hpp"

namespace ferrolinde::py::kit {

namespace {

// The set is tested on code points, not bytes. Anything outside it counts as non-space, including
// the U+FFFD that decode_at returns for bad bytes.
bool is_unicode_whitespace(char32_t code) {
    return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
           (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
           code == 0x205F || code == 0x3000;
}

// Decodes the code point starting at `position`; `length` receives its byte count. Bytes that do
// not start a valid sequence are taken one at a time and are never white space.
char32_t decode_at(std::string_view text, std::size_t position, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[position]);
    // Lead byte below 0x80 is one byte, 110xxxxx two, 1110xxxx three, 11110xxx four. For example,
    // 0xE2 >> 4 is 0xE, so 3. Continuation bytes (10xxxxxx) and leads from 0xF8 up get 0 and fall
    // to the one-byte fallback.
    std::size_t count = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text also takes the fallback, so `length` is never 0.
    if (count == 0 || position + count > text.size()) {
        length = 1;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead: 0x7F >> 2 is 0x1F for two bytes, 0x0F for
    // three, 0x07 for four.
    char32_t code = count == 1 ? lead : lead & (0x7F >> count);
    for (std::size_t offset = 1; offset < count; ++offset) {
        const auto next = static_cast<unsigned char>(text[position + offset]);
        // Each following byte must be 10xxxxxx. Otherwise only the lead is consumed, so the
        // offending byte is examined again as a start of its own.
        if ((next & 0xC0) != 0x80) {
            length = 1;
            return 0xFFFD;
        }
        // Worked example E2 80 A8: 0x2, then (0x2 << 6) | 0x00 = 0x80, then (0x80 << 6) | 0x28 =
        // 0x2028, which is_unicode_whitespace accepts.
        code = (code << 6) | (next & 0x3F);
    }
    length = count;
    return code;
}

// Only A to Z are changed. Bytes from 0x80 up pass through untouched, so multi-byte UTF-8
// sequences stay intact.
std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace

// The result is a view into `text` and is valid only while the caller's storage lives.
std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length = 0;
        // The leading loop stops at the first non-space code point, so `start` always lands on a
        // sequence or bad-byte boundary.
        if (!is_unicode_whitespace(decode_at(text, start, length))) break;
        start += length;
    }
    // Walk forward to find where the trailing run of white space begins.
    std::size_t end = start;
    // Scanning forward avoids decoding UTF-8 backwards. `end` is the byte just past the last
    // non-space code point seen, so "  ab " gives start 2, end 4, "ab". An all-space text leaves
    // end equal to start and yields an empty view.
    std::size_t position = start;
    while (position < text.size()) {
        std::size_t length = 0;
        const bool space = is_unicode_whitespace(decode_at(text, position, length));
        position += length;
        if (!space) end = position;
    }
    return text.substr(start, end - start);
}

// lower_ascii copies into an owned string, so the result does not refer to `text`.
std::string trim_lower_option_name(std::string_view text) { return lower_ascii(trim_unicode_whitespace(text)); }

// For example, " Universal-Linear " becomes "universal_linear".
std::string normalize_option_name(std::string_view text) {
    std::string normalized = trim_lower_option_name(text);
    for (char& c : normalized) {
        if (c == '-') c = '_';
    }
    return normalized;
}

// Code points that need no escape are copied as their original bytes. A bad byte decodes as
// U+FFFD, which is not in either escaped range, so the raw byte is appended unchanged.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t length = 0;
        const char32_t code = decode_at(text, position, length);
        switch (code) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
                } else {
                    out.append(text.substr(position, length));
                }
        }
        position += length;
    }
    out += '"';
    return out;
}

core::VariogramModel parse_variogram_model(std::string_view text) {
    const std::string name = normalize_option_name(text);
    // Matching runs on the normalised name, so " EXP" and "Exp" both select Exponential.
    if (name == "exponential" || name == "exp") return core::VariogramModel::Exponential;
    if (name == "gaussian" || name == "gauss") return core::VariogramModel::Gaussian;
    if (name == "spherical" || name == "sphere") return core::VariogramModel::Spherical;
    if (name == "linear") return core::VariogramModel::Linear;
    throw_value_error(fmt::format(
        "unsupported kriging variogram_model {}; expected exponential, gaussian, spherical, or linear", name));
}

core::PiecewiseLinearComponentMode parse_component_mode(std::string_view text) {
    const std::string name = normalize_option_name(text);
    // Text that is empty after trimming, such as "" or "   ", selects Additive.
    if (name.empty() || name == "additive") return core::PiecewiseLinearComponentMode::Additive;
    if (name == "multiplicative") return core::PiecewiseLinearComponentMode::Multiplicative;
    throw_value_error(fmt::format("component_mode must be 'additive' or 'multiplicative', got {}", quoted(name)));
}

}  // namespace ferrolinde::py::kit
