/*
 * Builds CoreError's display text from its kind while keeping the bare detail beside it, and maps
 * each kind to its enumerator name.
 */
#include "core/core_error.hpp"

#include <fmt/format.h>

namespace ferrolinde::core {

namespace {

std::string display(CoreError::Kind kind, const std::string& detail) {
    switch (kind) {
        case CoreError::Kind::InvalidInput:
            return fmt::format("invalid input: {}", detail);
        case CoreError::Kind::Io:
            return fmt::format("model IO error: {}", detail);
        case CoreError::Kind::Serialization:
            return fmt::format("serialization error: {}", detail);
    }
    // Reached only for a Kind value outside the three enumerators; the detail is then shown with
    // no prefix.
    return detail;
}

}  // namespace

CoreError::CoreError(Kind kind, std::string detail)
    : base::Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string_view core_error_kind_name(CoreError::Kind kind) {
    switch (kind) {
        case CoreError::Kind::InvalidInput:
            return "InvalidInput";
        case CoreError::Kind::Io:
            return "Io";
        case CoreError::Kind::Serialization:
            return "Serialization";
    }
    // A Kind value outside the enumerators is reported as InvalidInput.
    return "InvalidInput";
}

void throw_invalid_input(std::string detail) { throw CoreError::invalid_input(std::move(detail)); }

}  // namespace ferrolinde::core
