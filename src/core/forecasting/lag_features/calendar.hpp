#pragma once

// Calendar columns of the boosted lag models: numbers derived from the date of the row being
// predicted (weekday, month, day of month, their points on a circle, month start / middle / end
// flags, day of year) and two counters of elapsed observations. Only the date is read: every row
// of one day gets the same date-derived values, whatever its time of day.

#include <cstdint>
#include <string>
#include <vector>

#include "core/forecasting/timestamp.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

struct CalendarFeature {
    // In column-code order.
    enum class Kind : std::uint8_t {
        DayOfWeek,
        DayOfWeekSin,
        DayOfWeekCos,
        Month,
        MonthSin,
        MonthCos,
        Day,
        DaySin,
        DayCos,
        MonthStart,
        MonthMiddle,
        MonthEnd,
        DayOfYear,
        ElapsedIndex,
        ElapsedPhase,
    };

    Kind kind = Kind::DayOfWeek;
    std::uint64_t period = 0;  // ElapsedPhase only

    static CalendarFeature of(Kind kind) { return CalendarFeature{kind, 0}; }
    static CalendarFeature elapsed_phase(std::uint64_t period) { return CalendarFeature{Kind::ElapsedPhase, period}; }

    // "calendar_day_of_week", ..., "calendar_elapsed_phase" (the period is not part of the name).
    std::string column_name() const;
    // The variant name as a string, or {"ElapsedPhase": period}.
    json::Value to_json() const;

    friend bool operator==(const CalendarFeature&, const CalendarFeature&) = default;
};

// The value of one calendar column for a row at `timestamp` whose series has `elapsed_index`
// observations before it. Never fails: a layout refuses phase periods below 2 before this runs.
double calendar_feature_value(const CalendarFeature& feature, ForecastTimestamp timestamp,
                              std::uint64_t elapsed_index);

// One value per listed feature, in list order, appended to `row`.
void push_calendar_feature_values(std::vector<double>& row, const std::vector<CalendarFeature>& features,
                                  ForecastTimestamp timestamp, std::uint64_t elapsed_index);

// One column name per listed feature, in list order, appended to `names`.
void push_calendar_column_names(std::vector<std::string>& names, const std::vector<CalendarFeature>& features);

}  // namespace ferrolinde::core
