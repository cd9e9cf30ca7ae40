#pragma once

#include <string>

namespace ferrolinde::base {

// A number as messages show it: the shortest digits that read back to the same value, in plain
// notation without an exponent and without a fractional part when the value is whole
// (0.25, 1, 0.0000001, -0.0025, -0, 100000000000000000000); "NaN", "inf" and "-inf" for the others.
std::string number_text(double value);

}  // namespace ferrolinde::base
