/*
 * Builds the text pieces that JSON error messages quote: an escaped, quoted rendering of a string
 * value and a readable list of accepted enumeration names. Both functions return a fresh string
 * and keep no state.
 */
#include "json/describe.hpp"

#include <fmt/format.h>

namespace ferrolinde::json {

std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string expected_names(const std::string_view* names, std::size_t count) {
    // Names are not read here, so an empty list may come with any pointer.
    if (count == 0) {
        return "there are no variants";
    }
    if (count == 1) {
        return fmt::format("`{}`", names[0]);
    }
    if (count == 2) {
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    }
    // Three or more names have no "or" before the last: A, B, C gives "one of `A`, `B`, `C`".
    std::string out = "one of ";
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0) {
            out += ", ";
        }
        out += fmt::format("`{}`", names[index]);
    }
    return out;
}

}  // namespace ferrolinde::json
