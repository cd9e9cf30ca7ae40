/*
 * Turns a row's timestamp and its count of earlier observations into calendar column values, and
 * maps each feature kind to its JSON variant name and column name through one table indexed by the
 * enum. Only the civil date is read. Cyclic kinds place weekday, month or day on a circle through
 * sin and cos of a fixed fraction of 2π. Month-end and day-of-year convert dates through
 * ForecastTimestamp and fall back to 0 when a date is out of range. The two push helpers walk the
 * feature list in the same order, so appended values line up with appended names.
 */
#include "core/forecasting/lag_features/calendar.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string_view>

namespace ferrolinde::core {

namespace {

struct KindText {
    std::string_view variant;
    std::string_view column;
};

// Indexed by static_cast<std::size_t>(kind), so entries must stay in the enum's declaration order.
// A new kind needs a new entry at the same position and a larger array size.
constexpr std::array<KindText, 15> kind_texts = {{
    {"DayOfWeek", "calendar_day_of_week"},
    {"DayOfWeekSin", "calendar_day_of_week_sin"},
    {"DayOfWeekCos", "calendar_day_of_week_cos"},
    {"Month", "calendar_month"},
    {"MonthSin", "calendar_month_sin"},
    {"MonthCos", "calendar_month_cos"},
    {"Day", "calendar_day"},
    {"DaySin", "calendar_day_sin"},
    {"DayCos", "calendar_day_cos"},
    {"MonthStart", "calendar_month_start"},
    {"MonthMiddle", "calendar_month_middle"},
    {"MonthEnd", "calendar_month_end"},
    {"DayOfYear", "calendar_day_of_year"},
    {"ElapsedIndex", "calendar_elapsed_index"},
    {"ElapsedPhase", "calendar_elapsed_phase"},
}};

// 2π as the 64-bit float the cycles are defined with; the index is multiplied first and the
// product divided by the cycle length, in that order.
constexpr double two_pi = 6.283185307179586;

// Example: a Thursday (weekday 3) gives 3 × 2π / 7 ≈ 2.693 radians, and the cycle length 7 maps
// back to 2π.
double cycle_position(double index, double length) { return (index * two_pi) / length; }

// Monday 0 … Sunday 6; 1970-01-01 was a Thursday.
unsigned weekday(std::int64_t epoch_days) {
    // C++ `%` keeps the sign of the dividend, so days before 1970 give a negative remainder that
    // is wrapped back. For example, epoch day −4: (−4 + 3) % 7 = −1, which becomes 6 (Sunday).
    const std::int64_t shifted = (epoch_days + 3) % 7;
    return static_cast<unsigned>(shifted < 0 ? shifted + 7 : shifted);
}

// Returns nullopt whenever from_civil rejects the date, so callers can tell an out-of-range date
// from day 0.
std::optional<std::int64_t> epoch_day_of(std::int64_t year, unsigned month, unsigned day) {
    const auto timestamp = ForecastTimestamp::from_civil(CivilDateTime{year, month, day, 0, 0, 0, 0});
    if (!timestamp) return std::nullopt;
    return timestamp->epoch_days();
}

// The last day of the month: the first day of the following month stepped back one day. 0 when
// either date lies outside the timestamp range (the month-end flag is then 0).
unsigned month_length(std::int64_t year, unsigned month) {
    // December rolls over into January of the next year. For February 2024 the next first is
    // 2024-03-01, and one day earlier is the 29th.
    const std::int64_t next_year = month == 12 ? year + 1 : year;
    const unsigned next_month = month == 12 ? 1 : month + 1;
    const auto next_first = epoch_day_of(next_year, next_month, 1);
    if (!next_first) return 0;
    const auto last = ForecastTimestamp::from_epoch_days(*next_first - 1, 0);
    if (!last) return 0;
    return last->civil().day;
}

}  // namespace

std::string CalendarFeature::column_name() const {
    return std::string(kind_texts[static_cast<std::size_t>(kind)].column);
}

json::Value CalendarFeature::to_json() const {
    const std::string_view variant = kind_texts[static_cast<std::size_t>(kind)].variant;
    // Only ElapsedPhase carries a parameter, so only it is written as a one-key object; every
    // other kind is a bare string.
    if (kind != Kind::ElapsedPhase) return json::Value(variant);
    json::Value::Object object;
    object.emplace(std::string(variant), json::Value(period));
    return json::Value(std::move(object));
}

double calendar_feature_value(const CalendarFeature& feature, ForecastTimestamp timestamp,
                              std::uint64_t elapsed_index) {
    const CivilDateTime date = timestamp.civil();
    const double month = static_cast<double>(date.month);
    const double day = static_cast<double>(date.day);
    switch (feature.kind) {
        case CalendarFeature::Kind::DayOfWeek:
            return static_cast<double>(weekday(timestamp.epoch_days()));
        case CalendarFeature::Kind::DayOfWeekSin:
            return std::sin(cycle_position(static_cast<double>(weekday(timestamp.epoch_days())), 7.0));
        case CalendarFeature::Kind::DayOfWeekCos:
            return std::cos(cycle_position(static_cast<double>(weekday(timestamp.epoch_days())), 7.0));
        case CalendarFeature::Kind::Month:
            return month;
        case CalendarFeature::Kind::MonthSin:
            // Subtracting 1 puts January at angle 0 and December at 11 × 2π / 12.
            return std::sin(cycle_position(month - 1.0, 12.0));
        case CalendarFeature::Kind::MonthCos:
            return std::cos(cycle_position(month - 1.0, 12.0));
        case CalendarFeature::Kind::Day:
            return day;
        case CalendarFeature::Kind::DaySin:
            // The divisor is 31 for every month, so in shorter months the last day does not reach
            // the point just before a full cycle.
            return std::sin(cycle_position(day - 1.0, 31.0));
        case CalendarFeature::Kind::DayCos:
            return std::cos(cycle_position(day - 1.0, 31.0));
        case CalendarFeature::Kind::MonthStart:
            // Days 1 to 3 of any month.
            return date.day <= 3 ? 1.0 : 0.0;
        case CalendarFeature::Kind::MonthMiddle:
            return date.day >= 14 && date.day <= 16 ? 1.0 : 0.0;
        case CalendarFeature::Kind::MonthEnd: {
            const unsigned length = month_length(date.year, date.month);
            // Flags the last three days: in a 31-day month, day 29 gives 29 + 2 ≥ 31. A length of
            // 0 (out-of-range month) always yields 0.
            return length != 0 && date.day + 2 >= length ? 1.0 : 0.0;
        }
        case CalendarFeature::Kind::DayOfYear: {
            const auto first = epoch_day_of(date.year, 1, 1);
            // 1 January gives 1. If the year's first day cannot be built, the value is 0.
            return first ? static_cast<double>(timestamp.epoch_days() - *first + 1) : 0.0;
        }
        case CalendarFeature::Kind::ElapsedIndex:
            return static_cast<double>(elapsed_index);
        case CalendarFeature::Kind::ElapsedPhase:
            // The period-0 guard avoids a modulo by zero. With elapsed 10 and period 7 the value
            // is 3.
            return feature.period == 0 ? 0.0 : static_cast<double>(elapsed_index % feature.period);
    }
    // Reached only if `kind` holds a value outside the listed enumerators.
    return 0.0;
}

void push_calendar_feature_values(std::vector<double>& row, const std::vector<CalendarFeature>& features,
                                  ForecastTimestamp timestamp, std::uint64_t elapsed_index) {
    for (const CalendarFeature& feature : features) row.push_back(calendar_feature_value(feature, timestamp, elapsed_index));
}

void push_calendar_column_names(std::vector<std::string>& names, const std::vector<CalendarFeature>& features) {
    for (const CalendarFeature& feature : features) names.push_back(feature.column_name());
}

}  // namespace ferrolinde::core
