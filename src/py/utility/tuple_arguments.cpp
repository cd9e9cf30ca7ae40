#include "py/utility/tuple_arguments.hpp"

#include <fmt/format.h>

namespace ferrolinde::py::rows {

void check_tuple(kit::Borrowed object, std::size_t length) {
    if (!PyTuple_Check(object.get())) kit::throw_cannot_convert(object.get(), "PyTuple");
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(object.get()));
    if (given != length) {
        kit::throw_value_error(
            fmt::format("expected tuple of length {}, but got tuple of length {}", length, given));
    }
}

}  // namespace ferrolinde::py::rows
