#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

// Value kinds: how one C++ value is written and read. A kind K is a type with
//   using value_type = ...;
//   static void write(Writer&, const value_type&);
//   static value_type read(Reader&);        // streaming (file or text)
//   template <AnyValue V> static value_type read(const V&);   // from a whole value read before
//                                                             // (Value or BufferedValue)
// Records and enumerations get their kind from a `Codec<T>` specialisation holding a `record` or
// `enumeration` descriptor (json/record.hpp, json/enumeration.hpp); a `Codec<T>` that defines the
// three functions itself is a hand-written kind. `DefaultKind<T>` picks the kind of a C++ type.
namespace ferrolinde::json {

template <class T>
struct Codec;

template <class T>
struct RecordKind;

template <class T>
struct EnumKind;

namespace detail {

// Shared by both value forms (defined for Value and BufferedValue).
template <AnyValue V>
JsonError invalid_type_of(const V& value, const Expected& expected);
template <AnyValue V>
double f64_from(const V& value, std::string_view words);
template <AnyValue V>
std::uint64_t unsigned_from(const V& value, std::uint64_t max, std::string_view words);
template <AnyValue V>
std::int64_t signed_from(const V& value, std::int64_t min, std::int64_t max, std::string_view words);
template <AnyValue V>
bool bool_from(const V& value);
template <AnyValue V>
std::string string_from(const V& value);
template <AnyValue V>
void unit_from(const V& value);

// "invalid length {}, expected ..." for an array with more elements than wanted: the generic
// value says "fewer elements in array", the buffered value "{} elements in sequence".
template <AnyValue V>
JsonError too_many_elements(std::size_t count, std::size_t wanted);

// Closes a container after a positionless error and rethrows it placed (see Reader).
[[noreturn]] void rethrow_in_container(Reader& reader, Reader::Form form, const JsonError& error);

}  // namespace detail

// A float that the writer put as null (not finite) reads back as NaN in every reader path.
struct F64 {
    using value_type = double;
    static void write(Writer& writer, double value) { writer.f64(value); }
    static double read(Reader& reader) { return reader.read_f64(); }
    template <AnyValue V>
    static double read(const V& value) {
        return detail::f64_from(value, "f64");
    }
};

struct F32 {
    using value_type = float;
    static void write(Writer& writer, float value) { writer.f32(value); }
    static float read(Reader& reader) { return reader.read_f32(); }
    template <AnyValue V>
    static float read(const V& value) {
        return static_cast<float>(detail::f64_from(value, "f32"));
    }
};

template <class T, const char* Words>
struct UnsignedKind {
    using value_type = T;
    static void write(Writer& writer, T value) { writer.u64(value); }
    static T read(Reader& reader) { return static_cast<T>(reader.read_unsigned(std::numeric_limits<T>::max(), Words)); }
    template <AnyValue V>
    static T read(const V& value) {
        return static_cast<T>(detail::unsigned_from(value, std::numeric_limits<T>::max(), Words));
    }
};

template <class T, const char* Words>
struct SignedKind {
    using value_type = T;
    static void write(Writer& writer, T value) { writer.i64(value); }
    static T read(Reader& reader) {
        return static_cast<T>(reader.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Words));
    }
    template <AnyValue V>
    static T read(const V& value) {
        return static_cast<T>(
            detail::signed_from(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Words));
    }
};

inline constexpr char usize_words[] = "usize";
inline constexpr char u64_words[] = "u64";
inline constexpr char u32_words[] = "u32";
inline constexpr char u16_words[] = "u16";
inline constexpr char u8_words[] = "u8";
inline constexpr char i64_words[] = "i64";
inline constexpr char i32_words[] = "i32";
inline constexpr char i16_words[] = "i16";
inline constexpr char i8_words[] = "i8";

// A count or index ("usize") and an identifier ("u64") are the same C++ type; the field says which.
using Usize = UnsignedKind<std::uint64_t, usize_words>;
using U64 = UnsignedKind<std::uint64_t, u64_words>;
using U32 = UnsignedKind<std::uint32_t, u32_words>;
using U16 = UnsignedKind<std::uint16_t, u16_words>;
using U8 = UnsignedKind<std::uint8_t, u8_words>;
using I64 = SignedKind<std::int64_t, i64_words>;
using I32 = SignedKind<std::int32_t, i32_words>;
using I16 = SignedKind<std::int16_t, i16_words>;
using I8 = SignedKind<std::int8_t, i8_words>;

struct Bool {
    using value_type = bool;
    static void write(Writer& writer, bool value) { writer.boolean(value); }
    static bool read(Reader& reader) { return reader.read_bool(); }
    template <AnyValue V>
    static bool read(const V& value) {
        return detail::bool_from(value);
    }
};

struct Str {
    using value_type = std::string;
    static void write(Writer& writer, const std::string& value) { writer.string(value); }
    static std::string read(Reader& reader) { return reader.read_string(); }
    template <AnyValue V>
    static std::string read(const V& value) {
        return detail::string_from(value);
    }
};

// A whole JSON value kept as read: `ValueKind` sorts object keys (refusing a repeated key),
// `BufferedValueKind` keeps members in text order, repeated keys included. Both write members in
// their order.
template <AnyValue V>
struct GenericValueKind {
    using value_type = V;
    static void write(Writer& writer, const value_type& value);
    static value_type read(Reader& reader) {
        if constexpr (V::in_text_order) {
            return reader.read_buffered();
        } else {
            return reader.read_value();
        }
    }
    static value_type read(const value_type& value) { return value; }
};
using ValueKind = GenericValueKind<Value>;
using BufferedValueKind = GenericValueKind<BufferedValue>;

template <class K>
struct List {
    using value_type = std::vector<typename K::value_type>;
    static constexpr Expected expected{"", "a sequence"};

    static void write(Writer& writer, const value_type& values) {
        writer.begin_array();
        for (const auto& element : values) {
            K::write(writer, element);
        }
        writer.end_array();
    }
    static value_type read(Reader& reader) {
        reader.begin_list(expected);
        value_type out;
        try {
            bool first = true;
            while (reader.next_element(first)) {
                out.push_back(K::read(reader));
            }
        } catch (const JsonError& error) {
            detail::rethrow_in_container(reader, Reader::Form::Array, error);
        }
        reader.end_container(Reader::Form::Array);
        return out;
    }
    template <AnyValue V>
    static value_type read(const V& value) {
        if (value.type() != V::Type::Array) {
            throw detail::invalid_type_of(value, expected);
        }
        value_type out;
        out.reserve(value.as_array().size());
        for (const auto& element : value.as_array()) {
            out.push_back(K::read(element));
        }
        return out;
    }
};

// null means absent. A record field of this kind that is missing from an object is absent too;
// in the array form its element must still be given unless the field is defaulted.
template <class K>
struct Optional {
    using value_type = std::optional<typename K::value_type>;
    static constexpr bool absent_is_none = true;

    static void write(Writer& writer, const value_type& value) {
        if (value.has_value()) {
            K::write(writer, *value);
        } else {
            writer.null();
        }
    }
    static value_type read(Reader& reader) {
        if (reader.take_null()) {
            return std::nullopt;
        }
        return K::read(reader);
    }
    template <AnyValue V>
    static value_type read(const V& value) {
        if (value.is_null()) {
            return std::nullopt;
        }
        return K::read(value);
    }
};

// An owning pointer (std::unique_ptr, or any box constructible from its element) written as the
// element itself.
template <class P, class K>
struct Boxed {
    using value_type = P;
    static void write(Writer& writer, const P& pointer) {
        if (pointer == nullptr) {
            writer.null();
        } else {
            K::write(writer, *pointer);
        }
    }
    static P read(Reader& reader) { return make(K::read(reader)); }
    template <AnyValue V>
    static P read(const V& value) {
        return make(K::read(value));
    }

private:
    // A template, so that naming this kind does not yet need the element's codec (recursive types).
    template <class E>
    static P make(E&& element) {
        if constexpr (std::is_constructible_v<P, E&&>) {
            return P(std::forward<E>(element));
        } else {
            return P(new std::remove_cvref_t<E>(std::forward<E>(element)));
        }
    }
};

// A map from text keys, written in key order; on reading the later of repeated keys wins.
template <class K, class M = std::map<std::string, typename K::value_type, std::less<>>>
struct Map {
    using value_type = M;
    static constexpr Expected expected{"", "a map"};

    static void write(Writer& writer, const value_type& map) {
        writer.begin_object();
        for (const auto& [key, element] : map) {
            writer.key(key);
            K::write(writer, element);
        }
        writer.end_object();
    }
    static value_type read(Reader& reader) {
        reader.begin_map(expected);
        value_type out;
        try {
            bool first = true;
            std::string_view key;
            while (reader.next_key(first, key)) {
                std::string name(key);
                reader.member_colon();
                out.insert_or_assign(std::move(name), K::read(reader));
            }
        } catch (const JsonError& error) {
            detail::rethrow_in_container(reader, Reader::Form::Object, error);
        }
        reader.end_container(Reader::Form::Object);
        return out;
    }
    template <AnyValue V>
    static value_type read(const V& value) {
        if (value.type() != V::Type::Object) {
            throw detail::invalid_type_of(value, expected);
        }
        value_type out;
        for (const auto& [key, element] : value.as_object()) {
            out.insert_or_assign(key, K::read(element));
        }
        return out;
    }
};

// A pair written as a two-element array.
template <class K1, class K2>
struct Pair {
    using value_type = std::pair<typename K1::value_type, typename K2::value_type>;
    static constexpr Expected expected{"", "a tuple of size 2"};

    static void write(Writer& writer, const value_type& pair) {
        writer.begin_array();
        K1::write(writer, pair.first);
        K2::write(writer, pair.second);
        writer.end_array();
    }
    static value_type read(Reader& reader) {
        reader.begin_list(expected);
        std::optional<typename K1::value_type> first_value;
        std::optional<typename K2::value_type> second_value;
        try {
            bool first = true;
            if (!reader.next_element(first)) {
                throw invalid_length_error(0, expected.text());
            }
            first_value.emplace(K1::read(reader));
            if (!reader.next_element(first)) {
                throw invalid_length_error(1, expected.text());
            }
            second_value.emplace(K2::read(reader));
        } catch (const JsonError& error) {
            detail::rethrow_in_container(reader, Reader::Form::Array, error);
        }
        reader.end_container(Reader::Form::Array);
        return value_type(std::move(*first_value), std::move(*second_value));
    }
    template <AnyValue V>
    static value_type read(const V& value) {
        if (value.type() != V::Type::Array) {
            throw detail::invalid_type_of(value, expected);
        }
        const auto& elements = value.as_array();
        if (elements.size() < 2) {
            throw invalid_length_error(elements.size(), expected.text());
        }
        if (elements.size() > 2) {
            throw detail::too_many_elements<V>(elements.size(), 2);
        }
        return value_type(K1::read(elements[0]), K2::read(elements[1]));
    }
};

// ---- The kind a C++ type gets when a field does not name one ----

template <class T>
concept HasRecordCodec = requires { Codec<T>::record; };

template <class T>
concept HasEnumCodec = requires { Codec<T>::enumeration; };

template <class T>
struct DefaultKindOf {
    using type = std::conditional_t<HasRecordCodec<T>, RecordKind<T>,
                                    std::conditional_t<HasEnumCodec<T>, EnumKind<T>, Codec<T>>>;
};

template <class T>
using DefaultKind = typename DefaultKindOf<T>::type;

template <>
struct DefaultKindOf<double> {
    using type = F64;
};
template <>
struct DefaultKindOf<float> {
    using type = F32;
};
template <>
struct DefaultKindOf<bool> {
    using type = Bool;
};
template <>
struct DefaultKindOf<std::string> {
    using type = Str;
};
template <>
struct DefaultKindOf<Value> {
    using type = ValueKind;
};
template <>
struct DefaultKindOf<BufferedValue> {
    using type = BufferedValueKind;
};

namespace detail {

template <class T>
constexpr const char* unsigned_words() {
    if constexpr (sizeof(T) == 1) return u8_words;
    else if constexpr (sizeof(T) == 2) return u16_words;
    else if constexpr (sizeof(T) == 4) return u32_words;
    else return usize_words;
}

template <class T>
constexpr const char* signed_words() {
    if constexpr (sizeof(T) == 1) return i8_words;
    else if constexpr (sizeof(T) == 2) return i16_words;
    else if constexpr (sizeof(T) == 4) return i32_words;
    else return i64_words;
}

}  // namespace detail

template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
struct DefaultKindOf<T> {
    using type = UnsignedKind<T, detail::unsigned_words<T>()>;
};

template <std::signed_integral T>
struct DefaultKindOf<T> {
    using type = SignedKind<T, detail::signed_words<T>()>;
};

template <class T, class A>
struct DefaultKindOf<std::vector<T, A>> {
    using type = List<DefaultKind<T>>;
};

template <class T>
struct DefaultKindOf<std::optional<T>> {
    using type = Optional<DefaultKind<T>>;
};

template <class T>
struct DefaultKindOf<std::unique_ptr<T>> {
    using type = Boxed<std::unique_ptr<T>, DefaultKind<T>>;
};

template <class T, class C, class A>
struct DefaultKindOf<std::map<std::string, T, C, A>> {
    using type = Map<DefaultKind<T>, std::map<std::string, T, C, A>>;
};

template <class A, class B>
struct DefaultKindOf<std::pair<A, B>> {
    using type = Pair<DefaultKind<A>, DefaultKind<B>>;
};

}  // namespace ferrolinde::json
