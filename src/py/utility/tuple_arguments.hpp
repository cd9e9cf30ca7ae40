#pragma once

// Row arguments given as tuples of a fixed length: (series_id, actual, predicted), (observed,
// predicted), index pairs. Only a real tuple (or a subclass) is taken, so a list in place of a row
// is refused with TypeError. A tuple of another length is a ValueError for the accelerator's index
// pairs, which the argument matcher passes on without naming the parameter, but a TypeError for the
// rank and portfolio rows, which the matcher reports under the parameter's name.

#include <cstddef>
#include <tuple>
#include <utility>

#include "py/kit/convert.hpp"

namespace ferrolinde::py::rows {

// What a tuple of another length raises: "expected tuple of length {}, but got tuple of length {}".
enum class LengthError { Value, Type };

// TypeError for anything but a tuple; `length_error` for another length.
void check_tuple(kit::Borrowed object, std::size_t length, LengthError length_error);

// Item `index` of a tuple checked before, borrowed from it.
inline kit::Borrowed tuple_item(kit::Borrowed tuple, std::size_t index) {
    return kit::Borrowed(PyTuple_GET_ITEM(tuple.get(), static_cast<Py_ssize_t>(index)));
}

// A converter for a tuple whose items go through `convert...` in order, giving a std::tuple.
template <LengthError length_error, class... Convert>
auto checked_tuple_of(Convert... convert) {
    return [=](kit::Borrowed object) {
        check_tuple(object, sizeof...(Convert), length_error);
        return [&]<std::size_t... Index>(std::index_sequence<Index...>) {
            // Braced initialisation converts the items left to right.
            return std::tuple<std::invoke_result_t<Convert, kit::Borrowed>...>{
                convert(tuple_item(object, Index))...};
        }(std::index_sequence_for<Convert...>{});
    };
}

// A tuple of another length raises ValueError.
template <class... Convert>
auto tuple_of(Convert... convert) {
    return checked_tuple_of<LengthError::Value>(convert...);
}

// A tuple of another length raises TypeError.
template <class... Convert>
auto strict_tuple_of(Convert... convert) {
    return checked_tuple_of<LengthError::Type>(convert...);
}

}  // namespace ferrolinde::py::rows
