#pragma once

#include <string>
#include <string_view>

namespace ferrolinde::geo_core {

// True when the text is empty after removing leading and trailing characters with the Unicode
// White_Space property (tab to carriage return, blank, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not UTF-8 count as content.
bool is_blank(std::string_view text);

// The text in its quoted debugging form, as messages quote refused input: double quotes around
// it; a double quote or backslash inside escaped with a backslash; tab, carriage return, line feed
// and NUL as \t, \r, \n, \0; other control and invisible format characters as \u{hex} (lower-case
// digits); a byte that is not part of valid UTF-8 as \u{fffd}; everything else unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace ferrolinde::geo_core
