/*
 * Tests the forecast timestamp type end to end: civil fields and epoch days, exact differences,
 * bounded additions, the text forms used as keys and in messages, and two parsers. The lenient
 * parser trims Unicode white space and tries several date-time patterns as well as RFC 3339
 * offsets. When it fails, it reports the text as given. The strict parser reads only the key form
 * and returns either a value or a fixed error string. A randomized test checks that every key
 * written by the formatter reads back to the same instant across the whole year range.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/timestamp.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::ts;

TEST(ForecastTimestamp, TextsShowTheFractionOnlyWhenNotZero) {
    struct Case {
        ForecastTimestamp timestamp;
        const char* key;
        const char* seconds;
        const char* message;
    };
    // Fractions print in groups of three digits, as many groups as the nanoseconds need: 250 ms
    // gives .250, 1 µs gives .000001, and 1 ns gives nine digits. Years past 9999 take a plus
    // sign, negative years are padded to four digits after the minus, and year 0 exists.
    const Case cases[] = {
        {ts(2024, 3, 1), "2024-03-01T00:00:00", "2024-03-01T00:00:00", "2024-03-01 00:00:00"},
        {ts(2024, 3, 1, 12, 30, 5, 250'000'000), "2024-03-01T12:30:05.250", "2024-03-01T12:30:05",
         "2024-03-01 12:30:05.250"},
        {ts(2024, 3, 1, 12, 30, 5, 1'000), "2024-03-01T12:30:05.000001", "2024-03-01T12:30:05",
         "2024-03-01 12:30:05.000001"},
        {ts(2024, 3, 1, 12, 30, 5, 1), "2024-03-01T12:30:05.000000001", "2024-03-01T12:30:05",
         "2024-03-01 12:30:05.000000001"},
        {ts(10000, 1, 1), "+10000-01-01T00:00:00", "+10000-01-01T00:00:00", "+10000-01-01 00:00:00"},
        {ts(-1, 12, 31, 23, 59, 59), "-0001-12-31T23:59:59", "-0001-12-31T23:59:59", "-0001-12-31 23:59:59"},
        {ts(0, 1, 1), "0000-01-01T00:00:00", "0000-01-01T00:00:00", "0000-01-01 00:00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_forecast_timestamp(c.timestamp), c.key);
        // The seconds form always drops the fraction, and the message form uses a space in place
        // of T.
        EXPECT_EQ(format_forecast_timestamp_seconds(c.timestamp), c.seconds);
        EXPECT_EQ(timestamp_message_text(c.timestamp), c.message);
    }
}

TEST(ForecastTimestamp, CivilFieldsRoundTripAcrossTheWholeRange) {
    for (const std::int64_t year : {ForecastTimestamp::kMinYear, std::int64_t{-400}, std::int64_t{-1}, std::int64_t{0},
                                    std::int64_t{1}, std::int64_t{1600}, std::int64_t{1900}, std::int64_t{1970},
                                    std::int64_t{2000}, std::int64_t{2024}, std::int64_t{9999},
                                    ForecastTimestamp::kMaxYear}) {
        for (unsigned month = 1; month <= 12; ++month) {
            // Day 28 in February and day 30 elsewhere are valid in every month of every year. The
            // time 23:59:58.999999999 puts every field but the second at its upper limit.
            const CivilDateTime civil{year, month, month == 2 ? 28u : 30u, 23, 59, 58, 999'999'999};
            const auto timestamp = ForecastTimestamp::from_civil(civil);
            ASSERT_TRUE(timestamp.has_value()) << year << "-" << month;
            EXPECT_EQ(timestamp->civil(), civil);
        }
    }
    // 2024 is a leap year and 2023 is not. 1900 is not either, because a century year must divide
    // by 400. A 60th second and a year past kMaxYear are refused.
    EXPECT_FALSE(ForecastTimestamp::from_civil({2023, 2, 29}).has_value());
    EXPECT_TRUE(ForecastTimestamp::from_civil({2024, 2, 29}).has_value());
    EXPECT_FALSE(ForecastTimestamp::from_civil({1900, 2, 29}).has_value());
    EXPECT_FALSE(ForecastTimestamp::from_civil({2024, 1, 1, 0, 0, 60}).has_value());
    EXPECT_FALSE(ForecastTimestamp::from_civil({ForecastTimestamp::kMaxYear + 1, 1, 1}).has_value());
    EXPECT_EQ(ForecastTimestamp::min().civil(), (CivilDateTime{ForecastTimestamp::kMinYear, 1, 1}));
    EXPECT_EQ(ForecastTimestamp::max().civil(),
              (CivilDateTime{ForecastTimestamp::kMaxYear, 12, 31, 23, 59, 59, 999'999'999}));
    EXPECT_EQ(ts(1970, 1, 1).epoch_days(), 0);
    // Day 0 is 1970-01-01. The span to 2000-01-01 is 10957 days, and 31 + 29 more days gives 11017
    // for March 1.
    EXPECT_EQ(ts(2000, 3, 1).epoch_days(), 11017);
}

TEST(ForecastTimestamp, DifferencesAndAdditionsAreExactAndBounded) {
    EXPECT_EQ(ts(2024, 3, 1, 3) - ts(2024, 3, 1, 1), TimeDelta::from_seconds(7200));
    // Negative differences keep the seconds floored and the nanoseconds nonnegative: 250 ns minus
    // 1 s is -1 s plus 250 ns.
    EXPECT_EQ(ts(2024, 3, 1, 0, 0, 0, 250) - ts(2024, 3, 1, 0, 0, 1), (TimeDelta{-1, 250}));
    // The difference from the earliest stamp is exact: whole days times 86400 seconds, with no
    // nanoseconds.
    EXPECT_EQ(ts(2024, 3, 1) - ts(-262144, 1, 1), (TimeDelta{(ts(2024, 3, 1).epoch_days() -
                                                               ForecastTimestamp::min().epoch_days()) * 86400, 0}));
    EXPECT_EQ(ts(2024, 2, 28, 23).checked_add(TimeDelta::from_seconds(3600)), ts(2024, 2, 29));
    // A delta of -1 s plus 999999999 ns and a delta of 0 s minus 1 ns both mean minus one
    // nanosecond, and they land on the same stamp.
    EXPECT_EQ(ts(2024, 3, 1).checked_add(TimeDelta{-1, 999'999'999}), ts(2024, 3, 1).checked_add(TimeDelta{0, -1}));
    // Stepping past either end of the range, or adding the extreme second counts, returns nullopt
    // instead of wrapping.
    EXPECT_EQ(ForecastTimestamp::max().checked_add(TimeDelta{0, 1}), std::nullopt);
    EXPECT_EQ(ForecastTimestamp::min().checked_add(TimeDelta{-1, 999'999'999}), std::nullopt);
    EXPECT_EQ(ts(2024, 1, 1).checked_add(TimeDelta::from_seconds(INT64_MAX)), std::nullopt);
    EXPECT_EQ(ts(2024, 1, 1).checked_add(TimeDelta::from_seconds(INT64_MIN)), std::nullopt);
    EXPECT_EQ(duration_message_text(TimeDelta::from_seconds(3600)), "3600 seconds and 0 nanoseconds");
}

TEST(ParseForecastTimestamp, AcceptsThePatternsInOrderAndRfc3339) {
    struct Case {
        const char* text;
        ForecastTimestamp expected;
    };
    // White space, including no-break and ideographic spaces, is trimmed, and fields need no zero
    // padding. A trailing Z or z means UTC, and an offset is subtracted to reach UTC: 12:30+02:00
    // becomes 10:30, and 23:30-01:30 rolls into 01:00 the next day. Fraction digits beyond nine
    // are dropped, and years longer than four digits need a sign.
    const Case cases[] = {
        {"2024-03-01", ts(2024, 3, 1)},
        {"  2024-03-01 12:30  ", ts(2024, 3, 1, 12, 30)},
        {"2024-03-01T12:30", ts(2024, 3, 1, 12, 30)},
        {"2024-03-01 12:30:45", ts(2024, 3, 1, 12, 30, 45)},
        {"2024-03-01T12:30:45", ts(2024, 3, 1, 12, 30, 45)},
        {"\t2024-03-01T12:30:45\n", ts(2024, 3, 1, 12, 30, 45)},
        {"\u00a02024-03-01\u3000", ts(2024, 3, 1)},
        {"2024-3-1 1:2:3", ts(2024, 3, 1, 1, 2, 3)},
        {"2024-03-01T12:30:00Z", ts(2024, 3, 1, 12, 30)},
        {"2024-03-01 12:30:00Z", ts(2024, 3, 1, 12, 30)},
        {"2024-03-01T12:30:00+02:00", ts(2024, 3, 1, 10, 30)},
        {"2024-03-01T00:30:00+01:00", ts(2024, 2, 29, 23, 30)},
        {"2024-03-01t23:30:00-01:30", ts(2024, 3, 2, 1)},
        {"2024-03-01T12:30:00.5Z", ts(2024, 3, 1, 12, 30, 0, 500'000'000)},
        {"2024-03-01T12:30:00.123456789123z", ts(2024, 3, 1, 12, 30, 0, 123'456'789)},
        {"+12024-03-01", ts(12024, 3, 1)},
        {"-0044-03-15 12:00", ts(-44, 3, 15, 12)},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_forecast_timestamp(c.text), c.expected) << c.text;
}

TEST(ParseForecastTimestamp, RefusesWithTheUntrimmedText) {
    // Input that trims to nothing gets its own message.
    for (const char* text : {"", "   ", "\t\n"}) {
        testing::expect_invalid_input([&] { parse_forecast_timestamp(text); }, "forecast timestamp must not be empty");
    }
    // A fractional second is accepted only with a zone, and an hour alone is not enough. An offset
    // must use a colon and follow the time directly. The message quotes the text untrimmed, spaces
    // included.
    for (const char* text : {"2024-13-01", " 2024-13-01 ", "2024-03-01T12:30:00.5", "2024-03-01T25:00",
                             "2024-02-30", "2024-03-01T12:30:60", "2024-03-01T12:30:00+24:00", "2024/03/01",
                             "2024-03-01T12", "12345-01-01", "2024-03-01 12:30:00 +01:00", "03/01/2024",
                             "2024-03-01T12:30:00+0200", "-262145-01-01"}) {
        testing::expect_invalid_input([&] { parse_forecast_timestamp(text); },
                                      std::string("forecast timestamp ") + text + " is not parseable");
    }
}

TEST(ParseNaiveDatetimeText, ReadsTheStandardFormOnly) {
    struct Accepted {
        const char* text;
        ForecastTimestamp expected;
    };
    // Spaces are allowed around every field, and fields may be unpadded. Fraction digits past nine
    // are cut, not rounded, so .0000000019 gives 1 ns.
    const Accepted accepted[] = {
        {"2024-03-01T00:00:00", ts(2024, 3, 1)},
        {"2024-03-01T12:30:05.250", ts(2024, 3, 1, 12, 30, 5, 250'000'000)},
        {"2024-01-01T00:00:00.5", ts(2024, 1, 1, 0, 0, 0, 500'000'000)},
        {"2024-3-1T1:2:3", ts(2024, 3, 1, 1, 2, 3)},
        {" 2024 - 03 - 01 T 12 : 30 : 05 ", ts(2024, 3, 1, 12, 30, 5)},
        {"2024-03-01T12:30:05.0000000019", ts(2024, 3, 1, 12, 30, 5, 1)},
        {"+10000-01-01T00:00:00", ts(10000, 1, 1)},
        {"-0001-12-31T23:59:59", ts(-1, 12, 31, 23, 59, 59)},
    };
    for (const Accepted& c : accepted) {
        const NaiveDateTimeParse parsed = parse_naive_datetime_text(c.text);
        ASSERT_TRUE(parsed.value.has_value()) << c.text << ": " << parsed.error;
        EXPECT_EQ(*parsed.value, c.expected) << c.text;
    }
    struct Refused {
        const char* text;
        std::string_view error;
    };
    // Text that ends early is too short, even when only a dot with no digits follows. Anything
    // after the seconds, such as a zone, makes it too long. A wrong separator is invalid, and
    // well-formed but impossible fields are out of range.
    const Refused refused[] = {
        {"2024-03-01 00:00:00", kTimestampInvalid},   {"2024-03-01t00:00:00", kTimestampInvalid},
        {"2024-03-01", kTimestampTooShort},           {"2024-03-01T00:00", kTimestampTooShort},
        {"2024-03-01T00:00:00Z", kTimestampTooLong},  {"2024-03-01T00:00:00+01:00", kTimestampTooLong},
        {"2024-13-01T00:00:00", kTimestampOutOfRange}, {"2024-02-30T00:00:00", kTimestampOutOfRange},
        {"2024-03-01T24:00:00", kTimestampOutOfRange}, {"2024-03-01T00:00:60", kTimestampOutOfRange},
        {"", kTimestampTooShort},                      {"x", kTimestampInvalid},
        {"2024-03-01T00:00:00.", kTimestampTooShort},  {"2024-03-01T00:00:00.x", kTimestampInvalid},
    };
    for (const Refused& c : refused) {
        const NaiveDateTimeParse parsed = parse_naive_datetime_text(c.text);
        EXPECT_FALSE(parsed.value.has_value()) << c.text;
        EXPECT_EQ(parsed.error, c.error) << c.text;
    }
}

TEST(ParseNaiveDatetimeText, ReadsBackEveryWrittenTimestamp) {
    // A xorshift generator with a fixed seed gives the same 5000 samples on every run.
    std::uint64_t state = 88172645463325252ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Counts the days in the whole range, both ends included, so the modulo can pick the first and
    // the last day.
    const std::int64_t span = ForecastTimestamp::max().epoch_days() - ForecastTimestamp::min().epoch_days() + 1;
    for (int sample = 0; sample < 5000; ++sample) {
        const std::int64_t days = ForecastTimestamp::min().epoch_days() + static_cast<std::int64_t>(next() % span);
        std::int64_t nanos = static_cast<std::int64_t>(next() % ForecastTimestamp::kNanosPerDay);
        // Every third sample is cut to whole seconds, so the form with no fraction is covered too.
        if (sample % 3 == 0) nanos -= nanos % 1'000'000'000;
        const auto timestamp = ForecastTimestamp::from_epoch_days(days, nanos);
        ASSERT_TRUE(timestamp.has_value());
        const NaiveDateTimeParse parsed = parse_naive_datetime_text(format_forecast_timestamp(*timestamp));
        ASSERT_TRUE(parsed.value.has_value()) << format_forecast_timestamp(*timestamp);
        EXPECT_EQ(*parsed.value, *timestamp);
    }
}

TEST(TrimUnicodeWhitespace, TrimsOnlyWhiteSpaceCharacters) {
    // Em space, NEL and no-break space are trimmed from both ends, and the inner space stays.
    EXPECT_EQ(trim_unicode_whitespace(" \t\u2003a b\u0085\u00a0"), "a b");
    EXPECT_EQ(trim_unicode_whitespace("\u200ba\u200b"), "\u200ba\u200b");  // zero-width space is not white space
    // A byte that is not valid UTF-8 is kept, and only the trailing space is removed.
    EXPECT_EQ(trim_unicode_whitespace("\xff "), "\xff");
    EXPECT_EQ(trim_unicode_whitespace("  "), "");
}

}  // namespace
}  // namespace ferrolinde::core
