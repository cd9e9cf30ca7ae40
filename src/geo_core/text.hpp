#pragma once

#include <string_view>

#include "base/debug_text.hpp"

namespace ferrolinde::geo_core {

// True when the text is empty after removing leading and trailing characters with the Unicode
// White_Space property (tab to carriage return, blank, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not UTF-8 count as content.
bool is_blank(std::string_view text);

// Messages quote refused input in the debugging form every library shares.
using base::debug_quoted;

}  // namespace ferrolinde::geo_core
