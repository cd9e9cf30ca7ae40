/*
 * Builds the displayed text of JsonError and the factory functions for record-layer messages. Each
 * factory returns a Data error without a position, which a caller can add later with at().
 */
#include "json/error.hpp"

#include <fmt/format.h>

namespace ferrolinde::json {

namespace {

std::string display(const std::string& detail, std::uint64_t line, std::uint64_t column) {
    if (line == 0) {
        return detail;
    }
    return fmt::format("{} at line {} column {}", detail, line, column);
}

}  // namespace

// The base is built first, so display reads detail before it is moved into detail_.
JsonError::JsonError(Kind kind, std::string detail, std::uint64_t line, std::uint64_t column)
    : base::Error(display(detail, line, column)), kind_(kind), detail_(std::move(detail)), line_(line), column_(column) {}

JsonError invalid_type_error(std::string_view unexpected, std::string_view expected) {
    return JsonError(JsonError::Kind::Data, fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

JsonError invalid_value_error(std::string_view unexpected, std::string_view expected) {
    return JsonError(JsonError::Kind::Data, fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

JsonError invalid_length_error(std::uint64_t length, std::string_view expected) {
    return JsonError(JsonError::Kind::Data, fmt::format("invalid length {}, expected {}", length, expected));
}

JsonError missing_field_error(std::string_view key) {
    return JsonError(JsonError::Kind::Data, fmt::format("missing field `{}`", key));
}

JsonError duplicate_field_error(std::string_view key) {
    return JsonError(JsonError::Kind::Data, fmt::format("duplicate field `{}`", key));
}

}  // namespace ferrolinde::json
