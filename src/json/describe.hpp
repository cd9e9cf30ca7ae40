#pragma once

#include <string>
#include <string_view>

namespace ferrolinde::json {

// "string \"text\"" with quotes, backslashes and control characters escaped, as messages show a
// string value that was met where something else was expected.
std::string describe_string(std::string_view text);

// "one of `A`, `B`, `C`" / "`A` or `B`" / "`A`": the accepted names of an enumeration.
std::string expected_names(const std::string_view* names, std::size_t count);

}  // namespace ferrolinde::json
