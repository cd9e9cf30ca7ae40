#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ferrolinde::json {

// A whole JSON value held in memory, in one of two object forms:
//  - `Value`: objects keep their keys sorted in byte order, so a value compares and prints
//    independently of key order (the generic value of the codecs); reading one refuses a repeated
//    key ("duplicate field `{}`"), as every record reader does;
//  - `BufferedValue`: objects keep their members in text order, repeated keys included, for
//    readers that must see a whole value before they know how to decode it (a tag that may stand
//    anywhere among the members); decoding from it still refuses repeated keys.
// Integers keep their exact 64-bit value: a non-negative one is `Unsigned`, a negative one
// `Signed`; a number with a fraction or exponent, -0 and integers beyond 64 bits are `Float`.
template <class Self, bool InTextOrder>
class BasicValue {
public:
    enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    static constexpr bool in_text_order = InTextOrder;
    using Array = std::vector<Self>;
    using Object = std::conditional_t<InTextOrder, std::vector<std::pair<std::string, Self>>,
                                      std::map<std::string, Self, std::less<>>>;

    BasicValue() = default;
    BasicValue(std::nullptr_t) {}
    BasicValue(bool value) : data_(value) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    BasicValue(I value) {
        if constexpr (std::is_signed_v<I>) {
            if (value < 0) {
                data_ = static_cast<std::int64_t>(value);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(value);
    }
    BasicValue(double value) : data_(value) {}
    BasicValue(std::string value) : data_(std::move(value)) {}
    BasicValue(std::string_view value) : data_(std::string(value)) {}
    BasicValue(const char* value) : data_(std::string(value)) {}
    BasicValue(Array value) : data_(std::move(value)) {}
    BasicValue(Object value) : data_(std::move(value)) {}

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

    // Member of an object (for a buffered value in text order, the last of repeated keys), or null
    // when this is not an object or has no such key.
    const Self* find(std::string_view key) const;

    // How the value is named in "invalid type: {}, expected {}" ("null", "integer `3`", "map").
    std::string describe() const;

    friend bool operator==(const Self& a, const Self& b) { return a.data_ == b.data_; }

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

class Value final : public BasicValue<Value, false> {
public:
    using BasicValue::BasicValue;
};

class BufferedValue final : public BasicValue<BufferedValue, true> {
public:
    using BasicValue::BasicValue;
};

extern template class BasicValue<Value, false>;
extern template class BasicValue<BufferedValue, true>;

// Either form, for the functions that read from a value whatever its object form.
template <class V>
concept AnyValue = std::same_as<V, Value> || std::same_as<V, BufferedValue>;

}  // namespace ferrolinde::json
