/*
 * Checks frequency parsing, naming and timestamp stepping. parse_forecast_frequency accepts
 * exactly twelve spellings, with case and surrounding spaces significant, and frequency_name
 * returns the lowercase word. advance_forecast_timestamp moves a timestamp by the step count times
 * a fixed number of seconds. It refuses step counts above kMaxForecastSteps and results that
 * overflow the timestamp range.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/forecasting/frequency.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::ts;

TEST(ParseForecastFrequency, MatchesTheTwelveTextsExactly) {
    struct Case {
        const char* text;
        ForecastFrequency expected;
    };
    const Case cases[] = {
        {"H", ForecastFrequency::Hourly}, {"h", ForecastFrequency::Hourly}, {"hour", ForecastFrequency::Hourly},
        {"hourly", ForecastFrequency::Hourly}, {"D", ForecastFrequency::Daily}, {"d", ForecastFrequency::Daily},
        {"day", ForecastFrequency::Daily}, {"daily", ForecastFrequency::Daily}, {"W", ForecastFrequency::Weekly},
        {"w", ForecastFrequency::Weekly}, {"week", ForecastFrequency::Weekly}, {"weekly", ForecastFrequency::Weekly},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_forecast_frequency(c.text), c.expected) << c.text;
    // The refusal echoes the text unchanged, so the empty string yields "frequency ; expected".
    for (const char* text : {"Hourly", "HOUR", "hours", "H ", " d", "Daily", "M", "", "minute"}) {
        testing::expect_invalid_input([&] { parse_forecast_frequency(text); },
                                      std::string("unsupported forecast frequency ") + text + "; expected H, D, or W");
    }
    EXPECT_EQ(frequency_name(ForecastFrequency::Hourly), "hourly");
    EXPECT_EQ(frequency_name(ForecastFrequency::Daily), "daily");
    EXPECT_EQ(frequency_name(ForecastFrequency::Weekly), "weekly");
    // 604800 is 7 × 86400 seconds.
    EXPECT_EQ(frequency_step_seconds(ForecastFrequency::Weekly), 604800);
}

TEST(AdvanceForecastTimestamp, StepsByFixedDurations) {
    // Steps are fixed durations, so crossing a month end needs no calendar rule: two weeks after
    // 31 January is 14 days later, 14 February.
    EXPECT_EQ(advance_forecast_timestamp(ts(2024, 1, 31), ForecastFrequency::Daily, 1), ts(2024, 2, 1));
    EXPECT_EQ(advance_forecast_timestamp(ts(2024, 1, 31), ForecastFrequency::Weekly, 2), ts(2024, 2, 14));
    // Zero steps return the input exactly, nanoseconds included.
    EXPECT_EQ(advance_forecast_timestamp(ts(2024, 1, 31, 5, 6, 7, 8), ForecastFrequency::Hourly, 0),
              ts(2024, 1, 31, 5, 6, 7, 8));
    EXPECT_EQ(advance_forecast_timestamp(ts(2024, 12, 31, 23), ForecastFrequency::Hourly, 1), ts(2025, 1, 1));
    // The expected value treats kMaxForecastSteps as 2147483647. That many hours is about 7.7e12
    // seconds, roughly 245000 years from 2024, and still fits.
    EXPECT_EQ(advance_forecast_timestamp(ts(2024, 1, 1), ForecastFrequency::Hourly, kMaxForecastSteps),
              ts(2024, 1, 1).checked_add(TimeDelta::from_seconds(3600 * std::int64_t{2147483647})));
}

TEST(AdvanceForecastTimestamp, RefusesHugeStepCountsAndOverflow) {
    for (const auto frequency : {ForecastFrequency::Hourly, ForecastFrequency::Daily, ForecastFrequency::Weekly}) {
        // 2147483648 is one step over the limit, and it gets the horizon message for every
        // frequency rather than an overflow message.
        testing::expect_invalid_input([&] { advance_forecast_timestamp(ts(2024, 1, 1), frequency, 2147483648ULL); },
                                      "forecast horizon is too large");
        testing::expect_invalid_input([&] { advance_forecast_timestamp(ts(2024, 1, 1), frequency, UINT64_MAX); },
                                      "forecast horizon is too large");
    }
    testing::expect_invalid_input(
        [&] { advance_forecast_timestamp(ts(ForecastTimestamp::kMaxYear, 12, 31, 23), ForecastFrequency::Hourly, 1); },
        "forecast timestamp overflow");
    // The same 2147483647 steps at a weekly frequency span about 1.3e15 seconds, roughly 41
    // million years. That overflows, although the hourly case above does not.
    testing::expect_invalid_input(
        [&] { advance_forecast_timestamp(ts(2024, 1, 1), ForecastFrequency::Weekly, kMaxForecastSteps); },
        "forecast timestamp overflow");
}

}  // namespace
}  // namespace ferrolinde::core
