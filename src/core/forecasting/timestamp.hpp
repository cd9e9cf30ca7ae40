#pragma once

// Forecast timestamps: naive date-times (a proleptic Gregorian date and a time of day, no zone, no
// offset) with nanosecond resolution, shared by the forecasting models, the neural forecasters and
// the bindings. The value is held as whole days since 1970-01-01 and nanoseconds into the day, so
// every representable date has an exact form and no arithmetic wraps: the range is the years
// -262144 to 262143, far beyond what 64-bit nanoseconds since the epoch could hold.
//
// Texts, all with the same fraction rule (the seconds are always written; a fraction only when it
// is not zero, as 3, 6 or 9 digits, the fewest that hold it exactly); years outside 0..9999 carry
// a sign and at least four digits (+10000-01-01, -0001-12-31):
//   format_forecast_timestamp          2024-03-01T12:30:05.250   keys, JSON documents
//   format_forecast_timestamp_seconds  2024-03-01T12:30:05       Python row views (no fraction)
//   timestamp_message_text             2024-03-01 12:30:05.250   inside messages
//
// Two readers:
//   parse_forecast_timestamp    the lenient reader of user texts (five patterns, then RFC 3339)
//   parse_naive_datetime_text   the strict standard form that JSON documents hold

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrolinde::core {

struct CivilDateTime {
    std::int64_t year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    std::uint32_t nanosecond = 0;

    friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// A signed span of time: whole seconds and a nanosecond part kept in [0, 1e9), so -0.5 s is
// -1 s + 500000000 ns (the normal form of the date-time library the texts follow).
struct TimeDelta {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;

    static TimeDelta from_seconds(std::int64_t seconds) { return TimeDelta{seconds, 0}; }
    friend bool operator==(const TimeDelta&, const TimeDelta&) = default;
};

class ForecastTimestamp {
public:
    static constexpr std::int64_t kMinYear = -262144;
    static constexpr std::int64_t kMaxYear = 262143;
    static constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    static constexpr std::int64_t kSecondsPerDay = 86'400;
    static constexpr std::int64_t kNanosPerDay = kSecondsPerDay * kNanosPerSecond;

    // 1970-01-01T00:00:00.
    constexpr ForecastTimestamp() = default;

    // nullopt when a field is outside its range (second 60 included), the day does not exist in
    // its month, or the year lies outside [kMinYear, kMaxYear].
    static std::optional<ForecastTimestamp> from_civil(const CivilDateTime& civil);
    // nullopt when `nanos_of_day` is outside [0, kNanosPerDay) or the day outside the range.
    static std::optional<ForecastTimestamp> from_epoch_days(std::int64_t days, std::int64_t nanos_of_day);
    // For fixtures and tests: a valid date-time, else an internal fault.
    static ForecastTimestamp at(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0,
                                unsigned minute = 0, unsigned second = 0, std::uint32_t nanosecond = 0);

    static ForecastTimestamp min() noexcept;
    static ForecastTimestamp max() noexcept;

    std::int64_t epoch_days() const noexcept { return days_; }
    std::int64_t nanos_of_day() const noexcept { return nanos_; }
    CivilDateTime civil() const noexcept;

    // This timestamp moved by `delta`; nullopt when the result leaves the range.
    std::optional<ForecastTimestamp> checked_add(TimeDelta delta) const noexcept;

    friend constexpr auto operator<=>(const ForecastTimestamp&, const ForecastTimestamp&) = default;

private:
    constexpr ForecastTimestamp(std::int64_t days, std::int64_t nanos) : days_(days), nanos_(nanos) {}

    std::int64_t days_ = 0;
    std::int64_t nanos_ = 0;
};

// later - earlier, exact.
TimeDelta operator-(ForecastTimestamp later, ForecastTimestamp earlier) noexcept;

struct ForecastTimestampHash {
    std::size_t operator()(const ForecastTimestamp& timestamp) const noexcept;
};

std::string format_forecast_timestamp(ForecastTimestamp timestamp);
std::string format_forecast_timestamp_seconds(ForecastTimestamp timestamp);
std::string timestamp_message_text(ForecastTimestamp timestamp);

// A duration as messages name it: its whole seconds and its nanoseconds
// ("3600 seconds and 0 nanoseconds").
std::string duration_message_text(TimeDelta delta);

// The reader of user texts. The text is trimmed of Unicode white space ("forecast timestamp must
// not be empty" when nothing is left), then tried as "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
// "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M" (each consuming the whole text; a year of one to four digits,
// or a sign and any digits; other fields of one or two digits), "%Y-%m-%d" (midnight), and last as
// an RFC 3339 date-time with a "Z" or ±hh:mm offset, which is converted to UTC and kept without it.
// Otherwise CoreError::InvalidInput "forecast timestamp {} is not parseable" with the text as
// given. A fraction of a second is accepted only in the RFC 3339 form; second 60 is refused.
ForecastTimestamp parse_forecast_timestamp(std::string_view text);

// Messages of the strict reader, the date-time library's words.
inline constexpr std::string_view kTimestampInvalid = "input contains invalid characters";
inline constexpr std::string_view kTimestampTooShort = "premature end of input";
inline constexpr std::string_view kTimestampTooLong = "trailing input";
inline constexpr std::string_view kTimestampOutOfRange = "input is out of range";

struct NaiveDateTimeParse {
    std::optional<ForecastTimestamp> value;
    std::string_view error;  // one of the four messages above when `value` is empty
};

// The standard text form of a naive date-time, as the JSON documents hold it: year, '-', month,
// '-', day, 'T' (upper case only), hour, ':', minute, ':', second, and optionally '.' with one or
// more fraction digits (nine significant, further digits skipped). White space may stand at the
// start, before every number and separator, and at the end; nothing else may follow.
NaiveDateTimeParse parse_naive_datetime_text(std::string_view text);

// Unicode White_Space removed from both ends of a UTF-8 text (invalid bytes are not white space).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace ferrolinde::core
