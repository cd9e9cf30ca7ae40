#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/kinds.hpp"

// One declarative field list per record drives its writer and all three readers (file, text and
// generic value). A record is described once, in a `Codec` specialisation:
//
//   template <>
//   struct json::Codec<CsrGraph> {
//       static constexpr auto record = json::record<CsrGraph>("CsrGraph",
//           json::field("node_count", &CsrGraph::node_count),
//           json::field("indptr", &CsrGraph::indptr),
//           json::field<json::List<json::U64>>("ids", &CsrGraph::ids),      // kind named explicitly
//           json::field("description", &CsrGraph::description).defaulted(),  // absent -> {}
//           json::field("history", &CsrGraph::history).omit_when_empty());   // not written when empty
//   };
//
// Writing emits the fields as keys in declaration order. Reading takes an object with keys in any
// order (unknown keys skipped, a repeated known key refused with "duplicate field `{}`", the first
// missing required field in declaration order refused with "missing field `{}`") or an array of
// the values in declaration order ("invalid length {}, expected struct X with N elements").
// An optional field missing from an object is absent; a defaulted field takes its default.
// A Codec<X> must be complete before a field of type X is declared elsewhere (or name the kind).
namespace ferrolinde::json {

template <class M>
constexpr M value_initialised() {
    return M{};
}

template <class T, class M, class K>
struct Field {
    using owner_type = T;
    using member_type = M;
    using kind = K;

    std::string_view key;
    M T::*member;
    M (*make_default)() = nullptr;
    bool omit_empty = false;

    // Absent from an object, or missing at the end of an array: the value-initialised member.
    constexpr Field defaulted() const {
        Field copy = *this;
        copy.make_default = &value_initialised<M>;
        return copy;
    }
    // Absent: the value `make` returns (a captureless lambda will do).
    constexpr Field defaulted(M (*make)()) const {
        Field copy = *this;
        copy.make_default = make;
        return copy;
    }
    // The writer leaves the key out when the value is an empty optional or an empty container.
    constexpr Field omit_when_empty() const {
        Field copy = *this;
        copy.omit_empty = true;
        return copy;
    }
};

template <class K = void, class T, class M>
constexpr auto field(std::string_view key, M T::*member) {
    using Kind = typename std::conditional_t<std::is_void_v<K>, DefaultKindOf<M>, std::type_identity<K>>::type;
    return Field<T, M, Kind>{key, member};
}

template <class T, class... Fs>
struct RecordDesc {
    using record_type = T;
    static constexpr std::size_t size = sizeof...(Fs);

    std::string_view prefix;  // "struct " or "struct variant "
    std::string_view name;    // "CsrGraph", "Node::Leaf"
    std::tuple<Fs...> fields;

    Expected expected() const { return Expected{prefix, name}; }
    std::string length_words() const;
};

// A record named "struct {name}" in messages.
template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
    return RecordDesc<T, Fs...>{"struct ", name, std::tuple<Fs...>(fields...)};
}

// The payload of an enumeration variant with named fields, named "struct variant {Enum::Variant}".
template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> variant_record(std::string_view qualified_name, Fs... fields) {
    return RecordDesc<T, Fs...>{"struct variant ", qualified_name, std::tuple<Fs...>(fields...)};
}

namespace detail {

std::string length_words(std::string_view prefix, std::string_view name, std::size_t size);

template <class V>
bool is_empty_value(const V& value) {
    if constexpr (requires { value.has_value(); }) {
        return !value.has_value();
    } else if constexpr (requires { value.empty(); }) {
        return value.empty();
    } else {
        return false;
    }
}

template <class K>
constexpr bool absent_is_none() {
    if constexpr (requires { K::absent_is_none; }) {
        return K::absent_is_none;
    } else {
        return false;
    }
}

template <class Desc>
using FieldsOf = std::remove_cvref_t<decltype(std::declval<Desc>().fields)>;

template <class Desc, std::size_t I>
using FieldAt = std::tuple_element_t<I, FieldsOf<Desc>>;

template <class Desc, class Seq>
struct SlotsOf;

template <class Desc, std::size_t... I>
struct SlotsOf<Desc, std::index_sequence<I...>> {
    using type = std::tuple<std::optional<typename FieldAt<Desc, I>::member_type>...>;
};

template <class Desc>
using Slots = typename SlotsOf<Desc, std::make_index_sequence<Desc::size>>::type;

template <std::size_t I, class Desc>
void settle_missing(const Desc& desc, Slots<Desc>& slots) {
    const auto& field = std::get<I>(desc.fields);
    auto& slot = std::get<I>(slots);
    if (slot.has_value()) {
        return;
    }
    if (field.make_default != nullptr) {
        slot.emplace(field.make_default());
    } else if constexpr (absent_is_none<typename FieldAt<Desc, I>::kind>()) {
        slot.emplace();
    } else {
        throw missing_field_error(field.key);
    }
}

template <std::size_t I, class Desc>
bool read_member(Reader& reader, std::string_view key, const Desc& desc, Slots<Desc>& slots) {
    const auto& field = std::get<I>(desc.fields);
    if (key != field.key) {
        return false;
    }
    auto& slot = std::get<I>(slots);
    if (slot.has_value()) {
        throw duplicate_field_error(field.key);
    }
    reader.member_colon();
    slot.emplace(FieldAt<Desc, I>::kind::read(reader));
    return true;
}

template <std::size_t I, class Desc>
void read_element(Reader& reader, bool& first, const Desc& desc, Slots<Desc>& slots) {
    const auto& field = std::get<I>(desc.fields);
    auto& slot = std::get<I>(slots);
    if (reader.next_element(first)) {
        slot.emplace(FieldAt<Desc, I>::kind::read(reader));
    } else if (field.make_default != nullptr) {
        slot.emplace(field.make_default());
    } else {
        throw invalid_length_error(I, desc.length_words());
    }
}

template <std::size_t I, class Desc, AnyValue V>
bool read_member_value(std::string_view key, const V& value, const Desc& desc, Slots<Desc>& slots) {
    const auto& field = std::get<I>(desc.fields);
    if (key != field.key) {
        return false;
    }
    auto& slot = std::get<I>(slots);
    if (slot.has_value()) {
        throw duplicate_field_error(field.key);  // only a buffered value keeps repeated keys
    }
    slot.emplace(FieldAt<Desc, I>::kind::read(value));
    return true;
}

template <std::size_t I, class Desc, AnyValue V>
void read_element_value(const typename V::Array& elements, const Desc& desc, Slots<Desc>& slots) {
    const auto& field = std::get<I>(desc.fields);
    auto& slot = std::get<I>(slots);
    if (I < elements.size()) {
        slot.emplace(FieldAt<Desc, I>::kind::read(elements[I]));
    } else if (field.make_default != nullptr) {
        slot.emplace(field.make_default());
    } else {
        throw invalid_length_error(I, desc.length_words());
    }
}

template <class T, class Desc, std::size_t... I>
T build(const Desc& desc, Slots<Desc>& slots, std::index_sequence<I...>) {
    if constexpr (std::is_default_constructible_v<T>) {
        T out{};
        ((out.*(std::get<I>(desc.fields).member) = std::move(*std::get<I>(slots))), ...);
        return out;
    } else {
        // Records without a default (holding a never-empty box) are built in declaration order.
        return T{std::move(*std::get<I>(slots))...};
    }
}

template <class T, class Desc, std::size_t... I>
T read_record(Reader& reader, const Desc& desc, std::index_sequence<I...> order) {
    Slots<Desc> slots;
    const Reader::Form form = reader.begin_record(desc.expected());
    try {
        if (form == Reader::Form::Object) {
            bool first = true;
            std::string_view key;
            while (reader.next_key(first, key)) {
                if (!(read_member<I>(reader, key, desc, slots) || ...)) {
                    reader.skip_member();
                }
            }
            (settle_missing<I>(desc, slots), ...);
        } else {
            bool first = true;
            (read_element<I>(reader, first, desc, slots), ...);
        }
    } catch (const JsonError& error) {
        rethrow_in_container(reader, form, error);
    }
    reader.end_container(form);
    return build<T>(desc, slots, order);
}

// The generic value is visited in its sorted key order (repeated keys never reach it); a buffered
// value in text order, refusing a repeated key.
template <class T, class Desc, AnyValue V, std::size_t... I>
T read_record_value(const V& value, const Desc& desc, bool allow_array, std::index_sequence<I...> order) {
    using Type = typename V::Type;
    Slots<Desc> slots;
    if (value.type() == Type::Object) {
        for (const auto& [key, member] : value.as_object()) {
            static_cast<void>((read_member_value<I>(key, member, desc, slots) || ...));
        }
        (settle_missing<I>(desc, slots), ...);
    } else if (allow_array && value.type() == Type::Array) {
        const auto& elements = value.as_array();
        (read_element_value<I, Desc, V>(elements, desc, slots), ...);
        if (elements.size() > Desc::size) {
            throw too_many_elements<V>(elements.size(), Desc::size);
        }
    } else {
        throw invalid_type_of(value, desc.expected());
    }
    return build<T>(desc, slots, order);
}

template <class T, class Desc, std::size_t... I>
void write_record(Writer& writer, const T& value, const Desc& desc, std::index_sequence<I...>) {
    writer.begin_object();
    (
        [&] {
            const auto& field = std::get<I>(desc.fields);
            const auto& member = value.*(field.member);
            if (field.omit_empty && is_empty_value(member)) {
                return;
            }
            writer.key(field.key);
            FieldAt<Desc, I>::kind::write(writer, member);
        }(),
        ...);
    writer.end_object();
}

}  // namespace detail

template <class T, class... Fs>
std::string RecordDesc<T, Fs...>::length_words() const {
    return detail::length_words(prefix, name, size);
}

// The kind of a record described by `Codec<T>::record`.
// Naming it does not need Codec<T> yet (recursive records); only its functions do.
template <class T>
struct RecordKind {
    using value_type = T;

    template <class U = T>
    static void write(Writer& writer, const U& value) {
        detail::write_record(writer, value, Codec<U>::record, order<U>());
    }
    template <class U = T>
    static U read(Reader& reader) {
        return detail::read_record<U>(reader, Codec<U>::record, order<U>());
    }
    template <AnyValue V, class U = T>
    static U read(const V& value) {
        return detail::read_record_value<U>(value, Codec<U>::record, true, order<U>());
    }
    // The payload of a struct variant taken from a generic value: only the object form.
    template <AnyValue V, class U = T>
    static U read_object(const V& value) {
        return detail::read_record_value<U>(value, Codec<U>::record, false, order<U>());
    }

private:
    template <class U>
    static constexpr auto order() {
        return std::make_index_sequence<std::remove_cvref_t<decltype(Codec<U>::record)>::size>{};
    }
};

}  // namespace ferrolinde::json
