/*
 * Checks the timestamp readers and the text helpers used in their error messages. Each parser case
 * pairs an input with the canonical text it must print, or marks it as refused. parse_timestamp
 * throws a geo error on bad input, while parse_json_timestamp returns an empty optional.
 * rfc3339_text writes UTC times with a "+00:00" suffix, and json_text writes them with "Z". A last
 * group pins leap-second ordering, behaviour around the epoch, debug_quoted escaping and is_blank.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "geo_core/instant.hpp"
#include "geo_core/text.hpp"
#include "geo_core_test_helpers.hpp"

namespace ferrolinde::geo_core {
namespace {

using testing::expect_geo_error;

// One parse_timestamp case: the input and the exact rfc3339_text it must produce, or null when the
// parser must throw.
struct ParseCase {
    const char* text;
    const char* rfc3339;  // nullptr: refused
};

// The constructor takes date-times with or without an offset and dates alone.
class TimestampParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TimestampParse, ConstructorForms) {
    const ParseCase& c = GetParam();
    if (c.rfc3339 == nullptr) {
        // The expected message embeds the input through debug_quoted, so stray spaces and the
        // empty string stay visible in the failure text.
        expect_geo_error([&] { parse_timestamp(c.text); }, "invalid timestamp " + debug_quoted(c.text));
    } else {
        // Streaming the input names the failing row, because a parameterized failure otherwise
        // shows only an index.
        EXPECT_EQ(rfc3339_text(parse_timestamp(c.text)), c.rfc3339) << c.text;
    }
}

// Offsets are subtracted to reach UTC. For example, 00:30 at -01:15 becomes 01:45, and 00:30 at
// +01:00 on 1 March 2024 falls back to 29 February, since 2024 is a leap year. Fractions print in
// groups of 3, 6 or 9 digits (.5 becomes .500 and .000250 keeps six), an all-zero fraction is
// dropped, and digits past nanoseconds do not show. Second 60 is kept. Year 0000 shifted back by
// +01:00 would leave the supported range and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampParse,
    ::testing::Values(ParseCase{"2024-03-01", "2024-03-01T00:00:00+00:00"},
                      ParseCase{"2024-03-01T10:20:30", "2024-03-01T10:20:30+00:00"},
                      ParseCase{"2024-03-01t10:20:30", "2024-03-01T10:20:30+00:00"},
                      ParseCase{"2024-03-01 10:20:30", "2024-03-01T10:20:30+00:00"},
                      ParseCase{"2024-03-01T12:00:00+02:00", "2024-03-01T10:00:00+00:00"},
                      ParseCase{"2024-03-01 10:20:30+01:00", "2024-03-01T09:20:30+00:00"},
                      ParseCase{"2024-03-01T00:30:00-01:15", "2024-03-01T01:45:00+00:00"},
                      ParseCase{"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00+00:00"},
                      ParseCase{"2024-03-01T10:20:30.5Z", "2024-03-01T10:20:30.500+00:00"},
                      ParseCase{"2024-03-01T10:20:30.000250z", "2024-03-01T10:20:30.000250+00:00"},
                      ParseCase{"2024-03-01T10:20:30.123456789123Z", "2024-03-01T10:20:30.123456789+00:00"},
                      ParseCase{"2024-03-01T10:20:30.000Z", "2024-03-01T10:20:30+00:00"},
                      ParseCase{"2016-12-31T23:59:60Z", "2016-12-31T23:59:60+00:00"},
                      ParseCase{"2016-12-31T23:59:60.25Z", "2016-12-31T23:59:60.250+00:00"},
                      ParseCase{"2024-03-01 ", nullptr}, ParseCase{"2024-03-01T10:20:30 ", nullptr},
                      ParseCase{" 2024-03-01", nullptr}, ParseCase{"2024-02-30", nullptr},
                      ParseCase{"2023-02-29", nullptr}, ParseCase{"2024-03-01T24:00:00", nullptr},
                      ParseCase{"2024-03-01T10:20", nullptr}, ParseCase{"2024-03-01T10:20:30.", nullptr},
                      ParseCase{"2024-03-01T10:20:30+0100", nullptr}, ParseCase{"2024-03-01T10:20:30 Z", nullptr},
                      ParseCase{"2024-03-01T10:20:30UTC", nullptr}, ParseCase{"01/03/2024", nullptr},
                      ParseCase{"0000-01-01T00:30:00+01:00", nullptr}, ParseCase{"", nullptr},
                      ParseCase{"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"}));

// One parse_json_timestamp case: the input and the exact json_text expected, or null when the
// reader must return no value.
struct JsonCase {
    const char* text;
    const char* json;  // nullptr: refused
};

// JSON texts always carry a time; the zone is lenient, and a time without one is read as UTC.
class JsonTimestamp : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonTimestamp, ReaderForms) {
    const JsonCase& c = GetParam();
    // Refusal is reported as an empty optional, so no exception helper is needed in this suite.
    const auto instant = parse_json_timestamp(c.text);
    if (c.json == nullptr) {
        EXPECT_FALSE(instant.has_value()) << c.text;
    } else {
        // ASSERT stops the case before *instant could be read from an empty optional.
        ASSERT_TRUE(instant.has_value()) << c.text;
        EXPECT_EQ(json_text(*instant), c.json);
    }
}

// This reader accepts spaced and colon-less zones such as "  +0130", which turns 10:20:30 into
// 08:50:30Z, and a lowercase "utc". A space-separated time with no zone, a date alone, trailing
// space, an hour-only offset and text after Z are all refused.
INSTANTIATE_TEST_SUITE_P(Cases, JsonTimestamp,
                         ::testing::Values(JsonCase{"2024-03-01T00:00:00Z", "2024-03-01T00:00:00Z"},
                                           JsonCase{"2024-03-01T10:20:30", "2024-03-01T10:20:30Z"},
                                           JsonCase{"2024-03-01T10:20:30.5", "2024-03-01T10:20:30.500Z"},
                                           JsonCase{"2024-03-01 10:20:30 utc", "2024-03-01T10:20:30Z"},
                                           JsonCase{"2024-03-01T10:20:30  +0130", "2024-03-01T08:50:30Z"},
                                           JsonCase{"2024-03-01t10:20:30-01:00", "2024-03-01T11:20:30Z"},
                                           JsonCase{"2024-03-01T10:20:30.000001z", "2024-03-01T10:20:30.000001Z"},
                                           JsonCase{"2024-03-01", nullptr}, JsonCase{"2024-03-01 10:20:30", nullptr},
                                           JsonCase{"2024-03-01T10:20:30 ", nullptr},
                                           JsonCase{"2024-03-01T10:20:30+01", nullptr},
                                           JsonCase{"2024-03-01T10:20:30Zx", nullptr}));

// A leap second at 23:59:60.5 must sort after 23:59:59.9 and before the next midnight, so
// comparisons follow the written time through the inserted second.
TEST(Instant, OrderFollowsTimeThroughLeapSeconds) {
    const Instant before = parse_timestamp("2016-12-31T23:59:59.9Z");
    const Instant leap = parse_timestamp("2016-12-31T23:59:60.5Z");
    const Instant after = parse_timestamp("2017-01-01T00:00:00Z");
    EXPECT_LT(before, leap);
    EXPECT_LT(leap, after);
    // A bare date at the epoch reads as midnight UTC and equals Instant{0, 0}.
    EXPECT_EQ(parse_timestamp("1970-01-01"), (Instant{0, 0}));
    // An instant just under a second before the epoch, with a 1 ns fraction, must print back
    // unchanged, so negative times keep their nanoseconds.
    EXPECT_EQ(json_text(parse_timestamp("1969-12-31T23:59:59.000000001Z")), "1969-12-31T23:59:59.000000001Z");
}

TEST(Text, DebugQuotedAndBlank) {
    EXPECT_EQ(debug_quoted("2024-03-01 10:20:30"), "\"2024-03-01 10:20:30\"");
    // Quote, backslash, tab, CR and LF each become a backslash escape, and the whole result is
    // wrapped in double quotes.
    EXPECT_EQ(debug_quoted("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"");
    // The length is given explicitly so the embedded NUL stays in the string; it prints as \0.
    EXPECT_EQ(debug_quoted(std::string("x\0y", 3)), "\"x\\0y\"");
    EXPECT_EQ(debug_quoted("\x01\x7f\u200b\u00e9\u6771"), "\"\\u{1}\\u{7f}\\u{200b}\u00e9\u6771\"");
    // An invalid UTF-8 byte is shown as the replacement character's escape, not as raw bytes.
    EXPECT_EQ(debug_quoted("\xff"), "\"\\u{fffd}\"");
    EXPECT_TRUE(is_blank(""));
    // Blank covers Unicode white space beyond ASCII: no-break, ideographic and paragraph-separator
    // characters all count.
    EXPECT_TRUE(is_blank(" \t\n\u00a0\u3000\u2029"));
    EXPECT_FALSE(is_blank(" x "));
    EXPECT_FALSE(is_blank("\u200b"));  // zero-width space is not White_Space
}

}  // namespace
}  // namespace ferrolinde::geo_core
