/*
 * Formats the expected-length phrase, giving "struct CsrGraph with 2 elements" for ("struct ",
 * "CsrGraph", 2) and "element" for 1.
 */
#include "json/record.hpp"

#include <fmt/format.h>

namespace ferrolinde::json::detail {

std::string length_words(std::string_view prefix, std::string_view name, std::size_t size) {
    return fmt::format("{}{} with {} {}", prefix, name, size, size == 1 ? "element" : "elements");
}

}  // namespace ferrolinde::json::detail
