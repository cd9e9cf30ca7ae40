#pragma once

#include <string_view>

namespace ferrolinde::core {

// True when the UTF-8 text is empty after trimming Unicode white space at both ends, i.e. when
// every code point is white space (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 counts as content.
bool is_blank_text(std::string_view text) noexcept;

}  // namespace ferrolinde::core
