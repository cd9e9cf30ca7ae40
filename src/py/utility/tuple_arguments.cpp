/*
 * Validates a row argument before checked_tuple_of reads its items with the unchecked tuple_item;
 * PyTuple_Check also admits tuple subclasses.
 */
#include "py/utility/tuple_arguments.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace ferrolinde::py::rows {

void check_tuple(kit::Borrowed object, std::size_t length, LengthError length_error) {
    if (!PyTuple_Check(object.get())) kit::throw_cannot_convert(object.get(), "PyTuple");
    // The size is read only after the type check, since PyTuple_GET_SIZE does not check its
    // argument.
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(object.get()));
    if (given != length) {
        std::string message = fmt::format("expected tuple of length {}, but got tuple of length {}", length, given);
        if (length_error == LengthError::Type) kit::throw_type_error(std::move(message));
        kit::throw_value_error(std::move(message));
    }
}

}  // namespace ferrolinde::py::rows
