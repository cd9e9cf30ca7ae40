#pragma once

#include <string>
#include <string_view>

namespace ferrolinde::base {

// The text in its quoted debugging form, as messages quote refused input or a value: double
// quotes around it; a double quote or backslash inside escaped with a backslash; tab, carriage
// return, line feed and NUL as \t, \r, \n, \0; other control and invisible format characters as
// \u{hex} (lower-case digits); a byte that is not part of valid UTF-8 as \u{fffd}; everything else
// unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace ferrolinde::base
