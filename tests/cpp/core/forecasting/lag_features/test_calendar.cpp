/*
 * Checks calendar feature values computed from a timestamp and an elapsed step count: weekday,
 * month and day as raw numbers and as sine and cosine cycles, month start, middle and end flags,
 * day of year, elapsed index and phase, and the column names and JSON form. Expected cycle values
 * are written as the same sine or cosine expressions, so equality can be exact.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/forecast_fixtures.hpp"
#include "core/forecasting/lag_features/calendar.hpp"

namespace ferrolinde::core {
namespace {

using Kind = CalendarFeature::Kind;
using testing::ts;

// Wraps a plain feature of the given kind; elapsed defaults to 0 for the kinds that ignore it.
double value(Kind kind, ForecastTimestamp timestamp, std::uint64_t elapsed = 0) {
    return calendar_feature_value(CalendarFeature::of(kind), timestamp, elapsed);
}

TEST(CalendarFeature, Weekday) {
    // 2024-01-01 is a Monday, which counts as 0, so sine 0 and cosine 1.
    EXPECT_EQ(value(Kind::DayOfWeek, ts(2024, 1, 1)), 0.0);
    EXPECT_EQ(value(Kind::DayOfWeekSin, ts(2024, 1, 1)), 0.0);
    EXPECT_EQ(value(Kind::DayOfWeekCos, ts(2024, 1, 1)), 1.0);
    EXPECT_EQ(value(Kind::DayOfWeek, ts(2024, 1, 7)), 6.0);
    // Sunday is 6, an angle of 6/7 of a full turn.
    EXPECT_EQ(value(Kind::DayOfWeekSin, ts(2024, 1, 7)), std::sin((6.0 * 6.283185307179586) / 7.0));
    // Before the epoch the weekday still counts from Monday.
    EXPECT_EQ(value(Kind::DayOfWeek, ts(1969, 12, 31)), 2.0);
}

TEST(CalendarFeature, MonthAndDayCycles) {
    // Month angles count from 0 for January over 12, so April is 3/12 of a turn; day angles count
    // from 0 for the 1st over 31, so the 9th is 8/31.
    EXPECT_EQ(value(Kind::MonthSin, ts(2023, 1, 19)), 0.0);
    EXPECT_EQ(value(Kind::MonthCos, ts(2023, 1, 19)), 1.0);
    EXPECT_EQ(value(Kind::DaySin, ts(2023, 5, 1)), 0.0);
    EXPECT_EQ(value(Kind::MonthSin, ts(2023, 4, 2)), std::sin((3.0 * 6.283185307179586) / 12.0));
    EXPECT_EQ(value(Kind::DayCos, ts(2023, 4, 9)), std::cos((8.0 * 6.283185307179586) / 31.0));
    // The raw Month and Day values are one-based.
    EXPECT_EQ(value(Kind::Month, ts(2023, 11, 9)), 11.0);
    EXPECT_EQ(value(Kind::Day, ts(2023, 11, 9)), 9.0);
}

TEST(CalendarFeature, MonthFlags) {
    // The flag covers the last three days of each month: 26 to 28 in February 2023, 27 to 29 in
    // February 2024, 29 to 31 in January and December.
    const std::vector<std::pair<ForecastTimestamp, double>> month_end = {
        {ts(2023, 2, 25), 0.0}, {ts(2023, 2, 26), 1.0}, {ts(2023, 2, 27), 1.0}, {ts(2023, 2, 28), 1.0},
        {ts(2024, 2, 26), 0.0}, {ts(2024, 2, 27), 1.0}, {ts(2024, 2, 29), 1.0}, {ts(2024, 12, 29), 1.0},
        {ts(2024, 12, 31), 1.0}, {ts(2024, 1, 28), 0.0}, {ts(2024, 1, 29), 1.0},
    };
    for (const auto& [timestamp, expected] : month_end) EXPECT_EQ(value(Kind::MonthEnd, timestamp), expected);
    // May 3 still counts as start and May 14 as middle; May 4 and May 17 are in neither.
    EXPECT_EQ(value(Kind::MonthStart, ts(2024, 5, 3)), 1.0);
    EXPECT_EQ(value(Kind::MonthMiddle, ts(2024, 5, 14)), 1.0);
    EXPECT_EQ(value(Kind::MonthStart, ts(2024, 5, 4)), 0.0);
    EXPECT_EQ(value(Kind::MonthMiddle, ts(2024, 5, 4)), 0.0);
    EXPECT_EQ(value(Kind::MonthStart, ts(2024, 5, 17)), 0.0);
    EXPECT_EQ(value(Kind::MonthMiddle, ts(2024, 5, 17)), 0.0);
    // The last representable December has no following month: the flag is 0.
    EXPECT_EQ(value(Kind::MonthEnd, ts(ForecastTimestamp::kMaxYear, 12, 31)), 0.0);
}

TEST(CalendarFeature, DayOfYearAndElapsed) {
    // Day of year is one-based and reaches 366 in a leap year.
    EXPECT_EQ(value(Kind::DayOfYear, ts(2024, 12, 31)), 366.0);
    EXPECT_EQ(value(Kind::DayOfYear, ts(2023, 12, 31)), 365.0);
    EXPECT_EQ(value(Kind::DayOfYear, ts(2023, 1, 1)), 1.0);
    EXPECT_EQ(value(Kind::ElapsedIndex, ts(2024, 1, 1), 10), 10.0);
    // The phase is elapsed modulo the period: 10 mod 7 = 3.
    EXPECT_EQ(calendar_feature_value(CalendarFeature::elapsed_phase(7), ts(2024, 1, 1), 10), 3.0);
    EXPECT_EQ(value(Kind::ElapsedIndex, ts(2024, 1, 1), 0), 0.0);
    EXPECT_EQ(calendar_feature_value(CalendarFeature::elapsed_phase(7), ts(2024, 1, 1), 0), 0.0);
}

TEST(CalendarFeature, TimeOfDayIsIgnored) {
    // Every kind code from 0 up to ElapsedPhase, with period 5 for the phase; midnight and 23:59
    // on one day must give the same value.
    for (int code = 0; code <= static_cast<int>(Kind::ElapsedPhase); ++code) {
        const CalendarFeature feature{static_cast<Kind>(code), 5};
        EXPECT_EQ(calendar_feature_value(feature, ts(2024, 3, 1, 0), 4), calendar_feature_value(feature, ts(2024, 3, 1, 23, 59), 4));
    }
}

TEST(CalendarFeature, NamesAndJson) {
    std::vector<std::string> names;
    // Column names are the kind in snake case after a calendar_ prefix; the phase name leaves out
    // its period.
    push_calendar_column_names(names, {CalendarFeature::of(Kind::DayOfWeekCos), CalendarFeature::of(Kind::MonthMiddle),
                                       CalendarFeature::elapsed_phase(12)});
    EXPECT_EQ(names, (std::vector<std::string>{"calendar_day_of_week_cos", "calendar_month_middle",
                                               "calendar_elapsed_phase"}));
    // A plain kind serialises to its name, a phase to an object holding the period under
    // ElapsedPhase.
    EXPECT_EQ(CalendarFeature::of(Kind::DayOfYear).to_json().as_string(), "DayOfYear");
    EXPECT_EQ(CalendarFeature::elapsed_phase(7).to_json().find("ElapsedPhase")->as_unsigned(), 7u);
}

}  // namespace
}  // namespace ferrolinde::core
