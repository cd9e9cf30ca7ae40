/*
 * Builds the display text of GeoCoreError from its kind and throws the library's invalid-input
 * errors.
 */
#include "geo_core/geo_core_error.hpp"

#include <fmt/format.h>

namespace ferrolinde::geo_core {

namespace {

std::string display(GeoCoreError::Kind kind, const std::string& detail) {
    // Only Serialization gets a prefix; `detail_` keeps the bare text for either kind.
    if (kind == GeoCoreError::Kind::Serialization) return fmt::format("serialization failed: {}", detail);
    return detail;
}

}  // namespace

GeoCoreError::GeoCoreError(Kind kind, std::string detail)
    : base::Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

void throw_invalid_input(std::string message) { throw GeoCoreError::invalid_input(std::move(message)); }

void refuse_non_finite(std::string_view what) {
    // For example, what = "radial anchor distances" gives "radial anchor distances produced
    // non-finite values".
    throw_invalid_input(fmt::format("{} produced non-finite values", what));
}

}  // namespace ferrolinde::geo_core
