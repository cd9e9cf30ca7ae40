#include "json/value.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "json/float_text.hpp"
#include "json/describe.hpp"

namespace ferrolinde::json {

namespace {

template <class T, class V>
auto& checked(V& data, const char* what) {
    auto* held = std::get_if<T>(&data);
    FL_ENSURE(held != nullptr, what);
    return *held;
}

}  // namespace

bool Value::as_bool() const { return checked<bool>(data_, "JSON value is not a boolean"); }
std::uint64_t Value::as_unsigned() const { return checked<std::uint64_t>(data_, "JSON value is not unsigned"); }
std::int64_t Value::as_signed() const { return checked<std::int64_t>(data_, "JSON value is not signed"); }
double Value::as_float() const { return checked<double>(data_, "JSON value is not a float"); }
const std::string& Value::as_string() const { return checked<std::string>(data_, "JSON value is not a string"); }
const Value::Array& Value::as_array() const { return checked<Array>(data_, "JSON value is not an array"); }
Value::Array& Value::as_array() { return checked<Array>(data_, "JSON value is not an array"); }
const Value::Object& Value::as_object() const { return checked<Object>(data_, "JSON value is not an object"); }
Value::Object& Value::as_object() { return checked<Object>(data_, "JSON value is not an object"); }

const Value* Value::find(std::string_view key) const {
    const auto* object = std::get_if<Object>(&data_);
    if (object == nullptr) {
        return nullptr;
    }
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

std::string Value::describe() const {
    switch (type()) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return as_bool() ? "boolean `true`" : "boolean `false`";
        case Type::Unsigned:
            return fmt::format("integer `{}`", as_unsigned());
        case Type::Signed:
            return fmt::format("integer `{}`", as_signed());
        case Type::Float:
            return fmt::format("floating point `{}`", float_message_text(as_float()));
        case Type::String:
            return describe_string(as_string());
        case Type::Array:
            return "sequence";
        case Type::Object:
            return "map";
    }
    return "value";
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace ferrolinde::json
