#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/debug_text.hpp"
#include "base/utf8.hpp"

namespace ferrolinde::base {
namespace {

struct DecodeCase {
    std::string_view text;
    std::optional<std::uint32_t> code_point;  // nullopt: the lead byte starts no valid sequence
    std::size_t length;
};

TEST(DecodeUtf8, AcceptsShortestFormsAndRefusesTheRest) {
    const DecodeCase cases[] = {
        {"A", 0x41, 1},
        {"\xc3\xa9", 0xe9, 2},
        {"\xe6\x9d\xb1", 0x6771, 3},
        {"\xf0\x9f\x98\x80", 0x1f600, 4},
        {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
        {"\xc0\xaf", std::nullopt, 0},          // overlong "/"
        {"\xe0\x80\xaf", std::nullopt, 0},      // overlong "/"
        {"\xed\xa0\x80", std::nullopt, 0},      // a surrogate
        {"\xf4\x90\x80\x80", std::nullopt, 0},  // beyond U+10FFFF
        {"\xe6\x9d", std::nullopt, 0},          // cut short
        {"\xc3(", std::nullopt, 0},             // no continuation byte
        {"\x80", std::nullopt, 0},              // a lone continuation byte
        {"\xf8\x88\x80\x80\x80", std::nullopt, 0},
    };
    for (const DecodeCase& c : cases) {
        const auto decoded = decode_utf8(c.text, 0);
        ASSERT_EQ(decoded.has_value(), c.code_point.has_value()) << debug_quoted(c.text);
        if (!decoded) continue;
        EXPECT_EQ(decoded->code_point, *c.code_point) << debug_quoted(c.text);
        EXPECT_EQ(decoded->length, c.length) << debug_quoted(c.text);
    }
}

TEST(DebugQuoted, EscapesWhatDoesNotShow) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"a\"b\\c\td\re\nf", "\"a\\\"b\\\\c\\td\\re\\nf\""},
        {std::string("x\0y", 3), "\"x\\0y\""},
        {"\x01\x7f\u00ad\u200b\u2028\u2066\ufeff", "\"\\u{1}\\u{7f}\\u{ad}\\u{200b}\\u{2028}\\u{2066}\\u{feff}\""},
        {"\u00e9\u6771\U0001f600", "\"\u00e9\u6771\U0001f600\""},
        // Each byte of an invalid sequence stands for itself; valid text after it is kept.
        {"\xe6\x9d!", "\"\\u{fffd}\\u{fffd}!\""},
        {"\xff", "\"\\u{fffd}\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted);
}

}  // namespace
}  // namespace ferrolinde::base
