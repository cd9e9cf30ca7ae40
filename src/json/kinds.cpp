#include "json/kinds.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace ferrolinde::json::detail {

JsonError invalid_type_of(const Value& value, const Expected& expected) {
    return invalid_type_error(value.describe(), expected.text());
}

double f64_from(const Value& value, std::string_view words) {
    switch (value.type()) {
        case Value::Type::Float:
            return value.as_float();
        case Value::Type::Unsigned:
            return static_cast<double>(value.as_unsigned());
        case Value::Type::Signed:
            return static_cast<double>(value.as_signed());
        case Value::Type::Null:
            return std::numeric_limits<double>::quiet_NaN();
        default:
            throw invalid_type_of(value, Expected{"", words});
    }
}

std::uint64_t unsigned_from(const Value& value, std::uint64_t max, std::string_view words) {
    switch (value.type()) {
        case Value::Type::Unsigned:
            if (value.as_unsigned() > max) {
                throw invalid_value_error(value.describe(), words);
            }
            return value.as_unsigned();
        case Value::Type::Signed:
            throw invalid_value_error(value.describe(), words);
        default:
            throw invalid_type_of(value, Expected{"", words});
    }
}

std::int64_t signed_from(const Value& value, std::int64_t min, std::int64_t max, std::string_view words) {
    switch (value.type()) {
        case Value::Type::Unsigned:
            if (value.as_unsigned() > static_cast<std::uint64_t>(max)) {
                throw invalid_value_error(value.describe(), words);
            }
            return static_cast<std::int64_t>(value.as_unsigned());
        case Value::Type::Signed:
            if (value.as_signed() < min) {
                throw invalid_value_error(value.describe(), words);
            }
            return value.as_signed();
        default:
            throw invalid_type_of(value, Expected{"", words});
    }
}

bool bool_from(const Value& value) {
    if (value.type() != Value::Type::Bool) {
        throw invalid_type_of(value, Expected{"", "a boolean"});
    }
    return value.as_bool();
}

std::string string_from(const Value& value) {
    if (value.type() != Value::Type::String) {
        throw invalid_type_of(value, Expected{"", "a string"});
    }
    return value.as_string();
}

void unit_from(const Value& value) {
    if (!value.is_null()) {
        throw invalid_type_of(value, Expected{"", "unit"});
    }
}

void rethrow_in_container(Reader& reader, Reader::Form form, const JsonError& error) {
    throw reader.place_in_container(form, error);
}

}  // namespace ferrolinde::json::detail

namespace ferrolinde::json {

void ValueKind::write(Writer& writer, const Value& value) {
    switch (value.type()) {
        case Value::Type::Null:
            writer.null();
            return;
        case Value::Type::Bool:
            writer.boolean(value.as_bool());
            return;
        case Value::Type::Unsigned:
            writer.u64(value.as_unsigned());
            return;
        case Value::Type::Signed:
            writer.i64(value.as_signed());
            return;
        case Value::Type::Float:
            writer.f64(value.as_float());
            return;
        case Value::Type::String:
            writer.string(value.as_string());
            return;
        case Value::Type::Array:
            writer.begin_array();
            for (const Value& element : value.as_array()) {
                write(writer, element);
            }
            writer.end_array();
            return;
        case Value::Type::Object:
            writer.begin_object();
            for (const auto& [key, member] : value.as_object()) {
                writer.key(key);
                write(writer, member);
            }
            writer.end_object();
            return;
    }
}

}  // namespace ferrolinde::json
