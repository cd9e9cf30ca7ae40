/*
 * Formats numbers and strings for forecast output and messages. Floats become JSON-style text,
 * with null for non-finite values. Strings are double-quoted, escaping quotes, backslashes,
 * control characters and malformed UTF-8.
 */
#include "core/forecasting/texts.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/number_text.hpp"

namespace ferrolinde::core {

std::string forecast_float_text(double value) {
    if (!std::isfinite(value)) return "null";
    char buffer[json::max_float_text];
    // format_f64 writes into the stack buffer and returns the number of bytes it used.
    return std::string(buffer, json::format_f64(value, buffer, kForecastExponentSign));
}

std::string message_float_text(double value) { return base::number_text(value); }

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        switch (lead) {
            case '"':
                out += "\\\"";
                ++at;
                continue;
            case '\\':
                out += "\\\\";
                ++at;
                continue;
            case '\t':
                out += "\\t";
                ++at;
                continue;
            case '\r':
                out += "\\r";
                ++at;
                continue;
            case '\n':
                out += "\\n";
                ++at;
                continue;
            case '\0':
                out += "\\0";
                ++at;
                continue;
            default:
                break;
        }
        if (lead < 0x20 || lead == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", lead);
            ++at;
            continue;
        }
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++at;
            continue;
        }
        // A multi-byte character: copied when well-formed, except the C1 controls.
        std::size_t length = (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;
        char32_t code = length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
        bool valid = length != 0 && at + length <= text.size();
        for (std::size_t index = 1; valid && index < length; ++index) {
            const auto next = static_cast<unsigned char>(text[at + index]);
            valid = (next & 0xc0) == 0x80;
            code = (code << 6) | (next & 0x3f);
        }
        // Only the lead byte is escaped and scanning resumes at the next byte, so each byte of a
        // broken sequence is handled on its own.
        if (!valid) {
            out += fmt::format("\\u{{{:x}}}", lead);
            ++at;
            continue;
        }
        if (code >= 0x80 && code <= 0x9f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(code));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    out.push_back('"');
    return out;
}

}  // namespace ferrolinde::core
