#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrolinde::json {

// Longest text `format_f64` / `format_f32` can produce ("-0.0000" and 17 digits is the widest).
inline constexpr std::size_t max_float_text = 32;

// How a positive exponent is written: "1e+16" (the boosted-model files) or "1e16" (the forecast
// documents).
enum class ExponentSign : std::uint8_t { Always, NegativeOnly };

// The shortest digits that read back to the same value, laid out in plain notation when the
// exponent e of the first digit lies in [-5, 15] (always with a digit after the point: "1.0",
// "0.00001") and otherwise as "d.ddde+N" / "de-N" ("1.5e+16", "1e-7", "5e-324"), or "d.dddeN" with
// ExponentSign::NegativeOnly. The value must be finite: writers put null in place of NaN and the
// infinities. Returns the number of chars written.
std::size_t format_f64(double value, char* out, ExponentSign sign = ExponentSign::Always);

// The same for 32-bit floats, with their own shortest digits and plain notation for e in [-6, 12].
std::size_t format_f32(float value, char* out);

// The text of a finite or non-finite double as shown inside messages ("floating point `{}`").
std::string float_message_text(double value);

}  // namespace ferrolinde::json
