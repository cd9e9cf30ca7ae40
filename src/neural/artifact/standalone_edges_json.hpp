#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "neural/graphsage/hetero_graph.hpp"

// The graph lists of the standalone artifacts: a (source, target) edge as a two-integer array and
// a relation-typed edge as the array [source, target, relation]. A shorter array fails with
// "invalid length {}, expected a tuple of size 2" (or 3); a longer one with "trailing characters".
namespace ferrolinde::json {

using NodePairKind = Pair<U64, U64>;

struct HeteroTypedEdgeKind {
    using value_type = neural::HeteroTypedEdge;
    static constexpr Expected expected{"", "a tuple of size 3"};

    static void write(Writer& writer, const value_type& edge) {
        writer.begin_array();
        U64::write(writer, edge.source);
        U64::write(writer, edge.target);
        U64::write(writer, edge.relation);
        writer.end_array();
    }
    static value_type read(Reader& reader) {
        reader.begin_list(expected);
        value_type edge;
        try {
            bool first = true;
            std::uint64_t* const parts[] = {&edge.source, &edge.target, &edge.relation};
            for (std::size_t index = 0; index < 3; ++index) {
                if (!reader.next_element(first)) throw invalid_length_error(index, expected.text());
                *parts[index] = U64::read(reader);
            }
        } catch (const JsonError& error) {
            detail::rethrow_in_container(reader, Reader::Form::Array, error);
        }
        reader.end_container(Reader::Form::Array);
        return edge;
    }
    template <AnyValue V>
    static value_type read(const V& value) {
        if (value.type() != V::Type::Array) throw detail::invalid_type_of(value, expected);
        const auto& elements = value.as_array();
        if (elements.size() < 3) throw invalid_length_error(elements.size(), expected.text());
        if (elements.size() > 3) throw detail::too_many_elements<V>(elements.size(), 3);
        return value_type{U64::read(elements[0]), U64::read(elements[1]), U64::read(elements[2])};
    }
};

template <>
struct DefaultKindOf<neural::HeteroTypedEdge> {
    using type = HeteroTypedEdgeKind;
};

}  // namespace ferrolinde::json
