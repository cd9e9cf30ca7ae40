/*
 * Writes a finite double as plain decimal text. It takes the shortest round-trip digits in
 * scientific form, then places the decimal point from the exponent instead of printing the
 * exponent.
 */
#include "prob/plain_number.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace ferrolinde::prob {

std::string plain_number_text(double value) {
    char buffer[64];
    // Without a precision, scientific to_chars gives the shortest form that reads back exactly,
    // for example "2.5e-01" for 0.25.
    const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific).ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t exponent_mark = text.find('e');
    std::string_view mantissa = text.substr(0, exponent_mark);
    const int exponent = std::atoi(std::string(text.substr(exponent_mark + 1)).c_str());
    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    const int digit_count = static_cast<int>(digits.size());
    // For example, "1.5e+02" becomes "150", "2.5e+00" becomes "2.5", and "2.5e-01" becomes "0."
    // followed by no zeros and "25".
    if (exponent >= digit_count - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - (digit_count - 1)), '0');
    } else if (exponent >= 0) {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace ferrolinde::prob
