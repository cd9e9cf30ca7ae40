#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferrolinde::json {

// A whole JSON value held in memory. Objects keep their keys sorted in byte order and keep the
// last of repeated keys, so a value read from text compares and prints independently of key
// order. Integers keep their exact 64-bit value: a non-negative one is `Unsigned`, a negative one
// `Signed`; a number with a fraction or exponent, -0 and integers beyond 64 bits are `Float`.
class Value {
public:
    enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool value) : data_(value) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I value) {
        if constexpr (std::is_signed_v<I>) {
            if (value < 0) {
                data_ = static_cast<std::int64_t>(value);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(value);
    }
    Value(double value) : data_(value) {}
    Value(std::string value) : data_(std::move(value)) {}
    Value(std::string_view value) : data_(std::string(value)) {}
    Value(const char* value) : data_(std::string(value)) {}
    Value(Array value) : data_(std::move(value)) {}
    Value(Object value) : data_(std::move(value)) {}

    Type type() const noexcept { return static_cast<Type>(data_.index()); }
    bool is_null() const noexcept { return type() == Type::Null; }

    // Typed access; the caller checks `type()` first (a wrong type is an internal fault).
    bool as_bool() const;
    std::uint64_t as_unsigned() const;
    std::int64_t as_signed() const;
    double as_float() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Member of an object, or null when this is not an object or has no such key.
    const Value* find(std::string_view key) const;

    // How the value is named in "invalid type: {}, expected {}" ("null", "integer `3`", "map").
    std::string describe() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

}  // namespace ferrolinde::json
