#pragma once

#include <string>

namespace ferrolinde::prob {

// The shortest decimal digits that read back to `value`, laid out without an exponent and without a
// fractional part when the value is whole: "1" for 1.0, "0.25", "0.0000001", "100000000000000000000".
// The value must be finite.
std::string plain_number_text(double value);

}  // namespace ferrolinde::prob
