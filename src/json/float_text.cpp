/*
 * Turns floats into JSON number text by taking std::to_chars's shortest scientific form and
 * re-laying out its digits. layout splits that form into a sign, a digit string and the exponent
 * of the first digit, then drops trailing zeros. It then picks the plain or exponent layout
 * according to where the exponent falls. format_f64 and format_f32 differ only in the plain range
 * and the exponent-sign rule. float_message_text handles NaN and the infinities itself before
 * calling format_f64.
 */
#include "json/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/error.hpp"

namespace ferrolinde::json {

namespace {

// std::to_chars in scientific form gives the shortest round-trip digits ("1.2345e-07"); the
// layout below only moves the point, so the digits themselves are exactly the shortest ones.
template <class F>
std::size_t layout(F value, char* out, int plain_low, int plain_high, ExponentSign sign) {
    char scientific[48];
    const auto result = std::to_chars(scientific, scientific + sizeof(scientific), value, std::chars_format::scientific);
    FL_ENSURE(result.ec == std::errc(), "float formatting failed");
    const char* cursor = scientific;
    const char* end = result.ptr;

    char* write = out;
    if (*cursor == '-') {
        *write++ = '-';
        ++cursor;
    }
    char digits[24];
    std::size_t count = 0;
    // Copies the digits without the point. For example, "1.2345e-07" gives digits 12345 (count 5).
    while (cursor < end && *cursor != 'e') {
        if (*cursor != '.') {
            digits[count++] = *cursor;
        }
        ++cursor;
    }
    int exponent = 0;
    if (cursor < end) {
        ++cursor;  // 'e'
        // from_chars rejects a leading '+', so the sign is stepped over. Here "1.2345e-07" yields
        // exponent -7.
        std::from_chars(*cursor == '+' ? cursor + 1 : cursor, end, exponent);
    }
    // Trailing zeros are dropped so that count is the number of significant digits.
    while (count > 1 && digits[count - 1] == '0') {
        --count;
    }
    // Zero prints as "0.0". For -0.0 the '-' is already written, giving "-0.0".
    if (count == 1 && digits[0] == '0') {
        std::memcpy(write, "0.0", 3);
        return static_cast<std::size_t>(write - out) + 3;
    }

    const int n = static_cast<int>(count);
    if (exponent >= plain_low && exponent <= plain_high) {
        // Negative exponent: 1.5e-3 writes "0.", then -(-3)-1 = 2 zeros, then "15", giving
        // "0.0015".
        if (exponent < 0) {
            *write++ = '0';
            *write++ = '.';
            for (int zero = 0; zero < -exponent - 1; ++zero) {
                *write++ = '0';
            }
            std::memcpy(write, digits, count);
            write += count;
        } else if (exponent >= n - 1) {
            // All digits fall before the point. Digits 15 with exponent 3 write "15", then 3-2+1 =
            // 2 zeros, then ".0", giving "1500.0".
            std::memcpy(write, digits, count);
            write += count;
            for (int zero = 0; zero < exponent - n + 1; ++zero) {
                *write++ = '0';
            }
            *write++ = '.';
            *write++ = '0';
        } else {
            // The point falls inside the digits. 12345 with exponent 1 writes "12", ".", "345",
            // giving "12.345".
            std::memcpy(write, digits, static_cast<std::size_t>(exponent + 1));
            write += exponent + 1;
            *write++ = '.';
            std::memcpy(write, digits + exponent + 1, count - static_cast<std::size_t>(exponent + 1));
            write += count - static_cast<std::size_t>(exponent + 1);
        }
        return static_cast<std::size_t>(write - out);
    }

    *write++ = digits[0];
    // In exponent form a single digit gets no point. So 1e-7 stays "1e-7", while digits 15 with
    // exponent 16 give "1.5e+16".
    if (count > 1) {
        *write++ = '.';
        std::memcpy(write, digits + 1, count - 1);
        write += count - 1;
    }
    *write++ = 'e';
    if (exponent < 0) {
        *write++ = '-';
    } else if (sign == ExponentSign::Always) {
        *write++ = '+';
    }
    // Only the magnitude is printed, because the sign was written just above.
    const auto tail = std::to_chars(write, write + 8, exponent < 0 ? -exponent : exponent);
    write = tail.ptr;
    return static_cast<std::size_t>(write - out);
}

}  // namespace

// Doubles are plain for exponents from -5 to 15. The caller chooses whether a positive exponent
// gets '+'.
std::size_t format_f64(double value, char* out, ExponentSign sign) { return layout(value, out, -5, 15, sign); }

// Floats are plain for exponents from -6 to 12 and always write '+'.
std::size_t format_f32(float value, char* out) { return layout(value, out, -6, 12, ExponentSign::Always); }

std::string float_message_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[max_float_text];
    return std::string(buffer, format_f64(value, buffer));
}

}  // namespace ferrolinde::json
