#pragma once

// Argument checks of the coordinate feature pipelines; failures are CoreError::InvalidInput.

#include <cstdint>
#include <string_view>

namespace ferrolinde::core::geo {

// The value when finite, else "{field} must be a finite coordinate".
double normalize_coordinate(double value, std::string_view field_name);

// Nothing when actual equals expected, else "coordinate feature '{name}' has {actual} rows,
// expected {expected}".
void validate_equal_row_count(std::string_view name, std::uint64_t actual, std::uint64_t expected);

}  // namespace ferrolinde::core::geo
