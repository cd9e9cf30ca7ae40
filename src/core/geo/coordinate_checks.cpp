/*
 * Checks the arguments of the coordinate feature pipelines: finite coordinates pass through
 * unchanged, and feature row counts must equal the count expected.
 */
#include "core/geo/coordinate_checks.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::core::geo {

double normalize_coordinate(double value, std::string_view field_name) {
    // NaN and both infinities fail; every finite value, including -0.0, is returned unchanged.
    if (!std::isfinite(value)) throw_invalid_input(fmt::format("{} must be a finite coordinate", field_name));
    return value;
}

void validate_equal_row_count(std::string_view name, std::uint64_t actual, std::uint64_t expected) {
    if (actual != expected) {
        throw_invalid_input(fmt::format("coordinate feature '{}' has {} rows, expected {}", name, actual, expected));
    }
}

}  // namespace ferrolinde::core::geo
