/*
 * Formats a double for messages by taking std::to_chars' shortest scientific form and moving the
 * decimal point by its exponent, so no exponent appears in the output.
 */
#include "base/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace ferrolinde::base {

std::string number_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // The shortest round-trip digits in scientific form, "d.ddde+XX", then laid out plainly.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t exponent_at = text.find('e');
    std::string_view mantissa = text.substr(0, exponent_at);
    // Parses the signed exponent that follows the 'e'.
    const int exponent = std::atoi(std::string(text.substr(exponent_at + 1)).c_str());
    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char digit : mantissa) {
        if (digit != '.') digits.push_back(digit);
    }
    if (exponent >= 0) {
        // An exponent e puts e+1 digits before the point; for example 1.25e+02 gives digits 125
        // with whole 3, so "125", and 1e+20 gives "1" followed by twenty zeros.
        const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
        } else {
            out += digits.substr(0, whole);
            out.push_back('.');
            out += digits.substr(whole);
        }
    } else {
        out += "0.";
        // A negative exponent e needs -e-1 zeros after "0."; for example -2.5e-03 gives "-0." then
        // two zeros then "25", so "-0.0025".
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace ferrolinde::base
