/*
 * Parses and prints UTC instants with nanosecond precision. A small cursor reads the date, the
 * time and the offset in order, and each piece either consumes its text or fails. Two entry points
 * combine the pieces under different rules: the constructor form (a date alone is allowed, the
 * zone is strict) and the JSON form (a time is required, blanks may precede the zone, "UTC" is
 * accepted, the colon is optional). Both convert the offset to UTC and range-check the result in
 * `make_instant`. Printing splits the seconds into a date and a time of day and picks the shortest
 * fraction.
 */
#include "geo_core/instant.hpp"

#include <fmt/format.h>

#include <date/date.h>

#include "geo_core/geo_core_error.hpp"
#include "geo_core/text.hpp"

namespace ferrolinde::geo_core {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// A left-to-right reader over the text; every step either takes what it wants or leaves the
// position where it was.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const noexcept { return at_ == text_.size(); }
    char peek() const noexcept { return at_end() ? '\0' : text_[at_]; }

    bool take(char wanted) {
        // peek() yields '\0' at the end, so the end check stops take('\0') from stepping past the
        // text.
        if (peek() != wanted || at_end()) return false;
        ++at_;
        return true;
    }

    // Exactly `count` ASCII digits.
    bool number(int count, int& value) {
        // The length is checked first, so the loop never reads past the text. On failure the
        // position stays unmoved.
        if (text_.size() - at_ < static_cast<std::size_t>(count)) return false;
        int result = 0;
        for (int index = 0; index < count; ++index) {
            const char c = text_[at_ + static_cast<std::size_t>(index)];
            if (c < '0' || c > '9') return false;
            result = result * 10 + (c - '0');
        }
        at_ += static_cast<std::size_t>(count);
        value = result;
        return true;
    }

    // After the point: one or more digits, of which the first nine count.
    bool fraction(std::uint32_t& nanos) {
        std::uint32_t value = 0;
        int digits = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            // Digits past the ninth are consumed but dropped, which truncates rather than rounds.
            if (digits < 9) value = value * 10 + static_cast<std::uint32_t>(peek() - '0');
            ++digits;
            ++at_;
        }
        if (digits == 0) return false;
        // Pads to nanoseconds. For example, ".5" gives value 5 with digits 1, then eight
        // multiplications by 10 give 500000000.
        for (int scale = digits; scale < 9; ++scale) value *= 10;
        nanos = value;
        return true;
    }

    // ASCII letters compared without regard to case.
    bool take_word(std::string_view word) {
        if (text_.size() - at_ < word.size()) return false;
        for (std::size_t index = 0; index < word.size(); ++index) {
            char c = text_[at_ + index];
            // Only the text is upper-cased, so `word` must be passed in upper case.
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[index]) return false;
        }
        at_ += word.size();
        return true;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Days since 1970-01-01 of a valid calendar date.
std::optional<std::int64_t> parse_date(Cursor& cursor) {
    int year = 0, month = 0, day = 0;
    if (!cursor.number(4, year) || !cursor.take('-') || !cursor.number(2, month) || !cursor.take('-') ||
        !cursor.number(2, day)) {
        return std::nullopt;
    }
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    // Rejects dates such as 2023-02-30 or month 13, which the digit reader alone would accept.
    if (!ymd.ok()) return std::nullopt;
    return date::sys_days{ymd}.time_since_epoch().count();
}

struct TimeOfDay {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    char separator;
};

// The separator, HH:MM:SS and the optional fraction.
std::optional<TimeOfDay> parse_time(Cursor& cursor) {
    // The separator is recorded before it is taken, so the JSON parser can later refuse a blank
    // separator when no zone follows.
    const char separator = cursor.peek();
    if (!(cursor.take('T') || cursor.take('t') || cursor.take(' '))) return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (!cursor.number(2, hour) || !cursor.take(':') || !cursor.number(2, minute) || !cursor.take(':') ||
        !cursor.number(2, second)) {
        return std::nullopt;
    }
    // Second 60 passes only for a leap second, and is folded into second 59 below.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::uint32_t nanos = 0;
    if (cursor.take('.') && !cursor.fraction(nanos)) return std::nullopt;
    if (second == 60) {
        second = 59;
        // For example, "23:59:60.5" becomes second 59 with 1.5e9 nanoseconds, which orders after
        // 23:59:59.999999999.
        nanos += kNanosPerSecond;
    }
    return TimeOfDay{hour * 3600 + minute * 60 + second, nanos, separator};
}

// ±HH:MM (the colon optional when `lenient`), in seconds east of UTC.
std::optional<std::int64_t> parse_numeric_offset(Cursor& cursor, bool lenient) {
    const int sign = cursor.take('+') ? 1 : cursor.take('-') ? -1 : 0;
    if (sign == 0) return std::nullopt;
    int hours = 0, minutes = 0;
    if (!cursor.number(2, hours)) return std::nullopt;
    // When lenient and the colon is absent, the minute digits follow directly, as in "+0530".
    if (!cursor.take(':') && !lenient) return std::nullopt;
    if (!cursor.number(2, minutes) || hours > 23 || minutes > 59) return std::nullopt;
    // A positive offset means local time is ahead of UTC, which is why make_instant subtracts it.
    return sign * (hours * 3600 + minutes * 60);
}

// The instant, when the UTC date stays within the four-digit years.
std::optional<Instant> make_instant(std::int64_t days, const TimeOfDay& time, std::int64_t offset) {
    // For example, 1970-01-01T01:00:00+01:00 gives 0 + 3600 - 3600 = 0, that is midnight UTC.
    const std::int64_t seconds = days * kSecondsPerDay + time.seconds - offset;
    static const std::int64_t first = date::sys_days{date::year{0} / 1 / 1}.time_since_epoch().count() * kSecondsPerDay;
    static const std::int64_t end = date::sys_days{date::year{10000} / 1 / 1}.time_since_epoch().count() * kSecondsPerDay;
    // The bounds are checked after the offset is applied, so 0000-01-01T00:30:00+01:00 fails even
    // though its text is in range.
    if (seconds < first || seconds >= end) return std::nullopt;
    return Instant{seconds, time.nanoseconds};
}

std::optional<Instant> parse_constructor_form(std::string_view text) {
    Cursor cursor(text);
    const auto days = parse_date(cursor);
    if (!days) return std::nullopt;
    // A date with nothing after it is midnight UTC, with no offset.
    if (cursor.at_end()) return make_instant(*days, TimeOfDay{0, 0, 'T'}, 0);
    const auto time = parse_time(cursor);
    if (!time) return std::nullopt;
    std::int64_t offset = 0;
    if (!cursor.at_end()) {
        if (!(cursor.take('Z') || cursor.take('z'))) {
            const auto numeric = parse_numeric_offset(cursor, false);
            if (!numeric) return std::nullopt;
            offset = *numeric;
        }
        // Anything after the zone, including a blank, fails the whole text.
        if (!cursor.at_end()) return std::nullopt;
    }
    return make_instant(*days, *time, offset);
}

void append_text(std::string& out, Instant instant, std::string_view zone) {
    std::int64_t days = instant.seconds / kSecondsPerDay;
    std::int64_t second_of_day = instant.seconds % kSecondsPerDay;
    // Integer division truncates toward zero, so negative seconds are shifted to a floor split.
    // For example, -1 becomes day -1 at second 86399, that is 1969-12-31T23:59:59.
    if (second_of_day < 0) {
        second_of_day += kSecondsPerDay;
        --days;
    }
    const date::year_month_day ymd{date::sys_days{date::days{days}}};
    // Nanoseconds from 1e9 up mark a leap second, which prints second 59 as 60 with the remainder
    // as its fraction.
    const bool leap = instant.nanoseconds >= kNanosPerSecond;
    const std::uint32_t nanos = leap ? instant.nanoseconds - kNanosPerSecond : instant.nanoseconds;
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), second_of_day / 3600,
                   second_of_day / 60 % 60, second_of_day % 60 + (leap ? 1 : 0));
    if (nanos != 0) {
        // Uses the fewest of 3, 6 or 9 digits that hold the value. For example, 500000000 prints
        // ".500" and 1500 prints ".000001500".
        if (nanos % 1'000'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
        } else {
            fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
        }
    }
    out.append(zone);
}

}  // namespace

Instant parse_timestamp(std::string_view text) {
    if (const auto instant = parse_constructor_form(text)) return *instant;
    throw_invalid_input(fmt::format("invalid timestamp {}", debug_quoted(text)));
}

std::optional<Instant> parse_json_timestamp(std::string_view text) {
    Cursor cursor(text);
    const auto days = parse_date(cursor);
    if (!days) return std::nullopt;
    const auto time = parse_time(cursor);
    if (!time) return std::nullopt;
    if (cursor.at_end()) {
        // A blank separator is accepted only when a zone follows.
        if (time->separator == ' ') return std::nullopt;
        return make_instant(*days, *time, 0);
    }
    // Any number of blanks may sit between the time and the zone.
    while (cursor.take(' ')) {
    }
    std::int64_t offset = 0;
    if (!(cursor.take('Z') || cursor.take('z') || cursor.take_word("UTC"))) {
        const auto numeric = parse_numeric_offset(cursor, true);
        if (!numeric) return std::nullopt;
        offset = *numeric;
    }
    if (!cursor.at_end()) return std::nullopt;
    return make_instant(*days, *time, offset);
}

std::string rfc3339_text(Instant instant) {
    std::string out;
    append_text(out, instant, "+00:00");
    return out;
}

std::string json_text(Instant instant) {
    std::string out;
    append_text(out, instant, "Z");
    return out;
}

}  // namespace ferrolinde::geo_core
