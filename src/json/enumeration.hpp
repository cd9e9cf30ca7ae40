#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "json/kinds.hpp"

// Enumerations are written by variant name: a variant without data as a JSON string, a variant
// with data as a one-key object {"Name": payload}. Readers also take {"Name": null} for a variant
// without data, refuse a data variant given as a bare string ("invalid type: unit variant,
// expected struct variant" / "newtype variant"), and refuse other names with
// "unknown variant `{}`, expected ..." listing the names (aliases in their place).
//
//   template <> struct json::Codec<FuzzyKernel> {                         // an enum class
//       static constexpr auto enumeration = json::enumeration<FuzzyKernel>("FuzzyKernel",
//           json::unit("Linear", FuzzyKernel::Linear).alias("triangular"),
//           json::unit("Gaussian", FuzzyKernel::Gaussian), ...);
//   };
//   template <> struct json::Codec<Split> {                               // a std::variant member
//       static constexpr auto enumeration = json::enumeration_in<Split>("Split", &Split::kind,
//           json::struct_variant<Split::Axis>("Axis"), ...);              // payload: Codec<Split::Axis>::record
//   };
//   json::unit<LossConfig::L2>("L2"), json::newtype_variant<HuberLossConfig>("Huber")
//   json::unit_case<T>(name, is, make), json::struct_case<T, P>(name, is, get, make)  // any other layout
namespace ferrolinde::json {

enum class VariantShape : std::uint8_t { Unit, Newtype, Struct };

namespace detail {

constexpr std::string_view shape_words(VariantShape shape) {
    switch (shape) {
        case VariantShape::Unit:
            return "unit variant";
        case VariantShape::Newtype:
            return "newtype variant";
        case VariantShape::Struct:
            return "struct variant";
    }
    return "variant";
}

// Tags are looked up in the generic-value path as in the streaming one.
std::size_t find_tag(std::string_view tag, std::span<const EnumTag> tags);

}  // namespace detail

// A variant without data of an enum class (or any comparable value).
template <class S>
struct UnitValue {
    static constexpr bool is_unit = true;
    std::string_view name;
    S value;
    std::string_view alias_name{};

    constexpr UnitValue alias(std::string_view other) const {
        UnitValue copy = *this;
        copy.alias_name = other;
        return copy;
    }
    bool matches(const S& held) const { return held == value; }
    S make() const { return value; }
};

template <class S>
constexpr UnitValue<S> unit(std::string_view name, S value) {
    return UnitValue<S>{name, value};
}

// A variant without data held as the empty alternative `Alt` of a std::variant.
template <class Alt>
struct UnitAlternative {
    static constexpr bool is_unit = true;
    std::string_view name;
    std::string_view alias_name{};

    constexpr UnitAlternative alias(std::string_view other) const {
        UnitAlternative copy = *this;
        copy.alias_name = other;
        return copy;
    }
    template <class S>
    bool matches(const S& held) const {
        return std::holds_alternative<Alt>(held);
    }
    Alt make() const { return Alt{}; }
};

template <class Alt>
constexpr UnitAlternative<Alt> unit(std::string_view name) {
    return UnitAlternative<Alt>{name};
}

// A variant with data held as the alternative `Alt` of a std::variant; `K` reads and writes it.
template <class Alt, class K>
struct PayloadAlternative {
    static constexpr bool is_unit = false;
    using kind = K;
    std::string_view name;
    VariantShape shape;
    std::string_view alias_name{};

    constexpr PayloadAlternative alias(std::string_view other) const {
        PayloadAlternative copy = *this;
        copy.alias_name = other;
        return copy;
    }
    template <class S>
    bool matches(const S& held) const {
        return std::holds_alternative<Alt>(held);
    }
    template <class S>
    const Alt& get(const S& held) const {
        return std::get<Alt>(held);
    }
    Alt make(Alt&& payload) const { return std::move(payload); }
};

// Named fields: the payload's record reads both forms from text, only the object from a value.
template <class Alt, class K = DefaultKind<Alt>>
constexpr PayloadAlternative<Alt, K> struct_variant(std::string_view name) {
    return PayloadAlternative<Alt, K>{name, VariantShape::Struct};
}

// One value (usually a record with its own name, "struct HuberLossConfig").
template <class Alt, class K = DefaultKind<Alt>>
constexpr PayloadAlternative<Alt, K> newtype_variant(std::string_view name) {
    return PayloadAlternative<Alt, K>{name, VariantShape::Newtype};
}

// A variant without data of any other layout, recognised and built by two functions.
template <class T>
struct UnitCase {
    static constexpr bool is_unit = true;
    std::string_view name;
    bool (*is)(const T&);
    T (*build)();
    std::string_view alias_name{};

    constexpr UnitCase alias(std::string_view other) const {
        UnitCase copy = *this;
        copy.alias_name = other;
        return copy;
    }
    bool matches(const T& held) const { return is(held); }
    T make() const { return build(); }
};

template <class T>
constexpr UnitCase<T> unit_case(std::string_view name, bool (*is)(const T&), T (*build)()) {
    return UnitCase<T>{name, is, build};
}

// A variant with data of any other layout: its payload `P` is taken out by `extract` and the value
// rebuilt by `build`.
template <class T, class P, class K>
struct PayloadCase {
    static constexpr bool is_unit = false;
    using kind = K;
    std::string_view name;
    VariantShape shape;
    bool (*is)(const T&);
    P (*extract)(const T&);
    T (*build)(P&&);
    std::string_view alias_name{};

    constexpr PayloadCase alias(std::string_view other) const {
        PayloadCase copy = *this;
        copy.alias_name = other;
        return copy;
    }
    bool matches(const T& held) const { return is(held); }
    P get(const T& held) const { return extract(held); }
    T make(P&& payload) const { return build(std::move(payload)); }
};

template <class T, class P, class K = DefaultKind<P>>
constexpr PayloadCase<T, P, K> struct_case(std::string_view name, bool (*is)(const T&), P (*extract)(const T&),
                                           T (*build)(P&&)) {
    return PayloadCase<T, P, K>{name, VariantShape::Struct, is, extract, build};
}

template <class T, class P, class K = DefaultKind<P>>
constexpr PayloadCase<T, P, K> newtype_case(std::string_view name, bool (*is)(const T&), P (*extract)(const T&),
                                            T (*build)(P&&)) {
    return PayloadCase<T, P, K>{name, VariantShape::Newtype, is, extract, build};
}

struct WholeValue {};

template <class T, class A, class... Vs>
struct EnumDesc {
    using enum_type = T;
    using Access = A;
    static constexpr std::size_t size = sizeof...(Vs);
    std::string_view name;
    A access;
    std::tuple<Vs...> variants;
};

// The variants describe T itself (an enum class, a std::variant, or cases over any type).
template <class T, class... Vs>
constexpr EnumDesc<T, WholeValue, Vs...> enumeration(std::string_view name, Vs... variants) {
    return EnumDesc<T, WholeValue, Vs...>{name, WholeValue{}, std::tuple<Vs...>(variants...)};
}

// The variants describe the std::variant member `member` of T.
template <class T, class M, class... Vs>
constexpr EnumDesc<T, M T::*, Vs...> enumeration_in(std::string_view name, M T::*member, Vs... variants) {
    return EnumDesc<T, M T::*, Vs...>{name, member, std::tuple<Vs...>(variants...)};
}

namespace detail {

// What EnumKind needs of Codec<T>, kept out of EnumKind's own definition so that naming the kind
// (in a recursive record) does not yet need the codec.
template <class T>
struct EnumInfo {
    using Desc = std::remove_cvref_t<decltype(Codec<T>::enumeration)>;
    static constexpr std::size_t size = Desc::size;

    struct TagTable {
        std::array<EnumTag, 2 * size> tags{};
        std::size_t count = 0;
    };

    static constexpr TagTable table = [] {
        TagTable built;
        std::size_t variant = 0;
        std::apply(
            [&](const auto&... entries) {
                (
                    [&](const auto& entry) {
                        built.tags[built.count++] = EnumTag{entry.name, variant};
                        if (!entry.alias_name.empty()) {
                            built.tags[built.count++] = EnumTag{entry.alias_name, variant};
                        }
                        ++variant;
                    }(entries),
                    ...);
            },
            Codec<T>::enumeration.variants);
        return built;
    }();

    static std::span<const EnumTag> tags() { return std::span<const EnumTag>(table.tags.data(), table.count); }
};

}  // namespace detail

template <class T>
struct EnumKind {
    using value_type = T;

    static std::span<const EnumTag> tags() { return detail::EnumInfo<T>::tags(); }

    static void write(Writer& writer, const T& value) {
        const auto& held = project(value);
        const bool written = std::apply(
            [&](const auto&... entries) { return (write_if(writer, held, entries) || ...); },
            Codec<T>::enumeration.variants);
        FL_ENSURE(written, "enumeration value matches none of its declared variants");
    }

    static T read(Reader& reader) {
        const Reader::EnumStart start = reader.begin_enum(tags());
        T out = dispatch<0>(reader, start);
        if (start.object_form) {
            reader.end_enum();
        }
        return out;
    }

    template <AnyValue V>
    static T read(const V& value) {
        using Type = typename V::Type;
        const std::string* tag = nullptr;
        const V* payload = nullptr;
        if (value.type() == Type::Object) {
            const auto& members = value.as_object();
            if (members.size() != 1) {
                throw invalid_value_error("map", "map with a single key");
            }
            tag = &members.begin()->first;
            payload = &members.begin()->second;
        } else if (value.type() == Type::String) {
            tag = &value.as_string();
        } else {
            throw invalid_type_error(value.describe(), "string or map");
        }
        return dispatch_value<0, V>(detail::find_tag(*tag, tags()), payload);
    }

private:
    static decltype(auto) project(const T& value) {
        if constexpr (std::is_same_v<typename detail::EnumInfo<T>::Desc::Access, WholeValue>) {
            return (value);
        } else {
            return (value.*(Codec<T>::enumeration.access));
        }
    }

    template <class Made>
    static T finish(Made&& made) {
        using Access = typename detail::EnumInfo<T>::Desc::Access;
        if constexpr (std::is_same_v<std::remove_cvref_t<Made>, T>) {
            return std::forward<Made>(made);
        } else if constexpr (std::is_same_v<Access, WholeValue> || std::is_constructible_v<T, Made&&>) {
            return T(std::forward<Made>(made));
        } else {
            using Held = std::remove_cvref_t<decltype(std::declval<T&>().*(Codec<T>::enumeration.access))>;
            if constexpr (std::is_constructible_v<T, Held&&>) {
                return T(Held(std::forward<Made>(made)));
            } else {
                T out{};
                out.*(Codec<T>::enumeration.access) = Held(std::forward<Made>(made));
                return out;
            }
        }
    }

    template <class Held, class Entry>
    static bool write_if(Writer& writer, const Held& held, const Entry& entry) {
        if (!entry.matches(held)) {
            return false;
        }
        if constexpr (Entry::is_unit) {
            writer.string(entry.name);
        } else {
            writer.begin_object();
            writer.key(entry.name);
            Entry::kind::write(writer, entry.get(held));
            writer.end_object();
        }
        return true;
    }

    template <std::size_t I>
    static T dispatch(Reader& reader, const Reader::EnumStart& start) {
        if constexpr (I == detail::EnumInfo<T>::size) {
            base::raise_fault("enumeration tag selects no variant", __FILE__, __LINE__);
        } else {
            if (start.variant != I) {
                return dispatch<I + 1>(reader, start);
            }
            const auto& entry = std::get<I>(Codec<T>::enumeration.variants);
            using Entry = std::remove_cvref_t<decltype(entry)>;
            if constexpr (Entry::is_unit) {
                if (start.object_form) {
                    reader.read_unit();
                }
                return finish(entry.make());
            } else {
                if (!start.object_form) {
                    throw invalid_type_error("unit variant", detail::shape_words(entry.shape));
                }
                return finish(entry.make(Entry::kind::read(reader)));
            }
        }
    }

    template <std::size_t I, AnyValue V>
    static T dispatch_value(std::size_t variant, const V* payload) {
        if constexpr (I == detail::EnumInfo<T>::size) {
            base::raise_fault("enumeration tag selects no variant", __FILE__, __LINE__);
        } else {
            if (variant != I) {
                return dispatch_value<I + 1, V>(variant, payload);
            }
            const auto& entry = std::get<I>(Codec<T>::enumeration.variants);
            using Entry = std::remove_cvref_t<decltype(entry)>;
            if constexpr (Entry::is_unit) {
                if (payload != nullptr) {
                    detail::unit_from(*payload);
                }
                return finish(entry.make());
            } else {
                if (payload == nullptr) {
                    throw invalid_type_error("unit variant", detail::shape_words(entry.shape));
                }
                // A struct variant's payload is an object in the generic value; a buffered value also
                // takes the array form.
                if (entry.shape == VariantShape::Struct && !V::in_text_order) {
                    if (payload->type() != V::Type::Object) {
                        throw invalid_type_error(payload->describe(), "struct variant");
                    }
                    if constexpr (requires { Entry::kind::read_object(*payload); }) {
                        return finish(entry.make(Entry::kind::read_object(*payload)));
                    }
                }
                if (entry.shape == VariantShape::Struct && V::in_text_order && payload->type() != V::Type::Object &&
                    payload->type() != V::Type::Array) {
                    throw invalid_type_error(payload->describe(), "struct variant");
                }
                return finish(entry.make(Entry::kind::read(*payload)));
            }
        }
    }
};

}  // namespace ferrolinde::json
