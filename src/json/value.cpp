/*
 * Defines the out-of-line members of both JSON value forms. Each typed accessor fetches the
 * matching variant alternative through `checked`, which stops with an FL_ENSURE message when the
 * value holds another type. `find` looks up an object member by key in either object layout.
 * `describe` names a value for invalid-type messages and hands strings and float text to the
 * describe and float_text helpers. Both forms are explicitly instantiated at the end, matching the
 * header's extern declarations.
 */
#include "json/value.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "json/describe.hpp"
#include "json/float_text.hpp"

namespace ferrolinde::json {

namespace {

// Returns a reference to the alternative T held by the variant; a null get_if result means the
// caller skipped its type() check.
template <class T, class V>
auto& checked(V& data, const char* what) {
    auto* held = std::get_if<T>(&data);
    FL_ENSURE(held != nullptr, what);
    return *held;
}

}  // namespace

template <class S, bool O>
bool BasicValue<S, O>::as_bool() const {
    return checked<bool>(data_, "JSON value is not a boolean");
}
template <class S, bool O>
std::uint64_t BasicValue<S, O>::as_unsigned() const {
    return checked<std::uint64_t>(data_, "JSON value is not unsigned");
}
template <class S, bool O>
std::int64_t BasicValue<S, O>::as_signed() const {
    return checked<std::int64_t>(data_, "JSON value is not signed");
}
template <class S, bool O>
double BasicValue<S, O>::as_float() const {
    return checked<double>(data_, "JSON value is not a float");
}
template <class S, bool O>
const std::string& BasicValue<S, O>::as_string() const {
    return checked<std::string>(data_, "JSON value is not a string");
}
template <class S, bool O>
const typename BasicValue<S, O>::Array& BasicValue<S, O>::as_array() const {
    return checked<Array>(data_, "JSON value is not an array");
}
template <class S, bool O>
typename BasicValue<S, O>::Array& BasicValue<S, O>::as_array() {
    return checked<Array>(data_, "JSON value is not an array");
}
template <class S, bool O>
const typename BasicValue<S, O>::Object& BasicValue<S, O>::as_object() const {
    return checked<Object>(data_, "JSON value is not an object");
}
template <class S, bool O>
typename BasicValue<S, O>::Object& BasicValue<S, O>::as_object() {
    return checked<Object>(data_, "JSON value is not an object");
}

template <class S, bool O>
const S* BasicValue<S, O>::find(std::string_view key) const {
    const auto* object = std::get_if<Object>(&data_);
    if (object == nullptr) {
        return nullptr;
    }
    // A text-ordered object is a vector scanned to its end, so among repeated keys the last one
    // wins: {"a":1,"a":2} finds 2.
    if constexpr (O) {
        const S* found = nullptr;
        for (const auto& [name, member] : *object) {
            if (name == key) {
                found = &member;
            }
        }
        return found;
    } else {
        // The map's std::less<> comparator lets find take the string_view key without building a
        // std::string.
        const auto found = object->find(key);
        return found == object->end() ? nullptr : &found->second;
    }
}

template <class S, bool O>
std::string BasicValue<S, O>::describe() const {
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

// Compiles the member definitions once for each form, matching the extern declarations in the
// header.
template class BasicValue<Value, false>;
template class BasicValue<BufferedValue, true>;

}  // namespace ferrolinde::json
