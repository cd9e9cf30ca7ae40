#pragma once

#include <cstddef>
#include <cstdint>

#include "json/json.hpp"

// A record of three unsigned integers written as a three-element array, in the order the member
// pointers name: fewer elements, or another value than an array, "expected a tuple of size 3";
// more, the reader's message for too many elements. `K` is the integer kind
// whose words a bad element's message names ("usize" for a count or index, "u64" for an id).
namespace ferrolinde::json {

template <class T, class K, std::uint64_t T::*First, std::uint64_t T::*Second, std::uint64_t T::*Third>
struct UnsignedTripleKind {
    using value_type = T;
    static constexpr Expected expected{"", "a tuple of size 3"};

    static void write(Writer& writer, const value_type& triple) {
        writer.begin_array();
        K::write(writer, triple.*First);
        K::write(writer, triple.*Second);
        K::write(writer, triple.*Third);
        writer.end_array();
    }
    static value_type read(Reader& reader) {
        reader.begin_list(expected);
        value_type triple;
        try {
            bool first = true;
            std::uint64_t* const parts[] = {&(triple.*First), &(triple.*Second), &(triple.*Third)};
            for (std::size_t index = 0; index < 3; ++index) {
                if (!reader.next_element(first)) throw invalid_length_error(index, expected.text());
                *parts[index] = K::read(reader);
            }
        } catch (const JsonError& error) {
            detail::rethrow_in_container(reader, Reader::Form::Array, error);
        }
        reader.end_container(Reader::Form::Array);
        return triple;
    }
    template <AnyValue V>
    static value_type read(const V& value) {
        if (value.type() != V::Type::Array) throw detail::invalid_type_of(value, expected);
        const auto& elements = value.as_array();
        if (elements.size() < 3) throw invalid_length_error(elements.size(), expected.text());
        if (elements.size() > 3) throw detail::too_many_elements<V>(elements.size(), 3);
        value_type triple;
        triple.*First = K::read(elements[0]);
        triple.*Second = K::read(elements[1]);
        triple.*Third = K::read(elements[2]);
        return triple;
    }
};

}  // namespace ferrolinde::json
