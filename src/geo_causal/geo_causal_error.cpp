/*
 * Defines the causal analysis's error and its debug form, which quotes the message with backslash
 * escapes inside InvalidInput(...).
 */
#include "geo_causal/geo_causal_error.hpp"

#include <fmt/format.h>

namespace ferrolinde::geo_causal {

GeoCausalError::GeoCausalError(std::string message) : base::Error(std::move(message)) {}

std::string GeoCausalError::debug_string() const {
    std::string quoted;
    quoted.reserve(message().size() + 2);
    quoted.push_back('"');
    for (const char c : message()) {
        // Only quotes and backslashes are escaped; other characters, newlines included, are copied
        // unchanged.
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return fmt::format("InvalidInput({})", quoted);
}

void throw_invalid_input(std::string message) { throw GeoCausalError(std::move(message)); }

}  // namespace ferrolinde::geo_causal
