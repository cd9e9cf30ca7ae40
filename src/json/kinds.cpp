/*
 * Defines the conversions that kinds use when reading from an already parsed Value or
 * BufferedValue, plus the writer for the generic value kinds. Each helper checks the value's
 * dynamic type and range-checks integers against bounds the kind supplies. On failure it throws a
 * JsonError whose expected text is the kind's words, such as "u32" or "a boolean". The templates
 * are defined here and explicitly instantiated for both value forms, because kinds.hpp only
 * declares them. GenericValueKind::write walks a value recursively, emitting members in the order
 * the value stores them.
 */
#include "json/kinds.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace ferrolinde::json::detail {

template <AnyValue V>
JsonError invalid_type_of(const V& value, const Expected& expected) {
    return invalid_type_error(value.describe(), expected.text());
}

template <AnyValue V>
double f64_from(const V& value, std::string_view words) {
    // Every number type converts to double. Null reads as NaN, which matches writers that put null
    // in place of non-finite floats.
    switch (value.type()) {
        case V::Type::Float:
            return value.as_float();
        case V::Type::Unsigned:
            return static_cast<double>(value.as_unsigned());
        case V::Type::Signed:
            return static_cast<double>(value.as_signed());
        case V::Type::Null:
            return std::numeric_limits<double>::quiet_NaN();
        default:
            throw invalid_type_of(value, Expected{"", words});
    }
}

template <AnyValue V>
std::uint64_t unsigned_from(const V& value, std::uint64_t max, std::string_view words) {
    switch (value.type()) {
        case V::Type::Unsigned:
            // A value that is too large counts as an invalid value, not an invalid type. For
            // example, 300 for u8 (max 255) fails here.
            if (value.as_unsigned() > max) {
                throw invalid_value_error(value.describe(), words);
            }
            return value.as_unsigned();
        case V::Type::Signed:
            // Every Signed value is refused as an invalid value, whatever its magnitude.
            throw invalid_value_error(value.describe(), words);
        default:
            throw invalid_type_of(value, Expected{"", words});
    }
}

template <AnyValue V>
std::int64_t signed_from(const V& value, std::int64_t min, std::int64_t max, std::string_view words) {
    switch (value.type()) {
        case V::Type::Unsigned:
            // The comparison is done in the unsigned domain, so 2^63 against i64's max is caught
            // before the cast can wrap.
            if (value.as_unsigned() > static_cast<std::uint64_t>(max)) {
                throw invalid_value_error(value.describe(), words);
            }
            return static_cast<std::int64_t>(value.as_unsigned());
        case V::Type::Signed:
            if (value.as_signed() < min) {
                throw invalid_value_error(value.describe(), words);
            }
            return value.as_signed();
        default:
            throw invalid_type_of(value, Expected{"", words});
    }
}

template <AnyValue V>
bool bool_from(const V& value) {
    if (value.type() != V::Type::Bool) {
        throw invalid_type_of(value, Expected{"", "a boolean"});
    }
    return value.as_bool();
}

template <AnyValue V>
std::string string_from(const V& value) {
    if (value.type() != V::Type::String) {
        throw invalid_type_of(value, Expected{"", "a string"});
    }
    return value.as_string();
}

template <AnyValue V>
void unit_from(const V& value) {
    // Only null is accepted as unit.
    if (!value.is_null()) {
        throw invalid_type_of(value, Expected{"", "unit"});
    }
}

template <AnyValue V>
JsonError too_many_elements(std::size_t count, std::size_t wanted) {
    // in_text_order selects the wording: BufferedValue says "2 elements in sequence" when wanted
    // is 2, and Value says "fewer elements in array".
    if constexpr (V::in_text_order) {
        return invalid_length_error(count, fmt::format("{} elements in sequence", wanted));
    } else {
        return invalid_length_error(count, "fewer elements in array");
    }
}

// Explicit instantiations for both value forms. The header declares these templates without
// bodies, so using them with any other type fails at link time.
#define FERROLINDE_JSON_VALUE_HELPERS(V)                                                                    \
    template JsonError invalid_type_of(const V&, const Expected&);                              \
    template double f64_from(const V&, std::string_view);                                       \
    template std::uint64_t unsigned_from(const V&, std::uint64_t, std::string_view);            \
    template std::int64_t signed_from(const V&, std::int64_t, std::int64_t, std::string_view);  \
    template bool bool_from(const V&);                                                          \
    template std::string string_from(const V&);                                                 \
    template void unit_from(const V&);                                                          \
    template JsonError too_many_elements<V>(std::size_t, std::size_t);

FERROLINDE_JSON_VALUE_HELPERS(Value)
FERROLINDE_JSON_VALUE_HELPERS(BufferedValue)

#undef FERROLINDE_JSON_VALUE_HELPERS

void rethrow_in_container(Reader& reader, Reader::Form form, const JsonError& error) {
    // place_in_container builds the placed error and this line throws it, which is what the
    // header's [[noreturn]] promises.
    throw reader.place_in_container(form, error);
}

}  // namespace ferrolinde::json::detail

namespace ferrolinde::json {

template <AnyValue V>
void GenericValueKind<V>::write(Writer& writer, const value_type& value) {
    using Type = typename value_type::Type;
    // Arrays and objects recurse through write. Object members come out in as_object order: sorted
    // by key for Value, text order for BufferedValue.
    switch (value.type()) {
        case Type::Null:
            writer.null();
            return;
        case Type::Bool:
            writer.boolean(value.as_bool());
            return;
        case Type::Unsigned:
            // Unsigned and Signed keep their own writer calls, so integers are never routed
            // through double.
            writer.u64(value.as_unsigned());
            return;
        case Type::Signed:
            writer.i64(value.as_signed());
            return;
        case Type::Float:
            writer.f64(value.as_float());
            return;
        case Type::String:
            writer.string(value.as_string());
            return;
        case Type::Array:
            writer.begin_array();
            for (const auto& element : value.as_array()) {
                write(writer, element);
            }
            writer.end_array();
            return;
        case Type::Object:
            writer.begin_object();
            for (const auto& [key, member] : value.as_object()) {
                writer.key(key);
                write(writer, member);
            }
            writer.end_object();
            return;
    }
}

// These instantiations supply write for both forms, because the header only declares it.
template struct GenericValueKind<Value>;
template struct GenericValueKind<BufferedValue>;

}  // namespace ferrolinde::json
