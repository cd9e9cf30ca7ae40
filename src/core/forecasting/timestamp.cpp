/*
 * Converts naive date-times between ForecastTimestamp's two-part form (whole days since 1970-01-01
 * plus nanoseconds into the day) and calendar fields, moves and subtracts them, and writes and
 * reads their texts. Calendar conversion goes through days_from_civil and civil_from_days, which
 * from_civil, civil and the range limits kMinDay and kMaxDay build on. The lenient reader tries
 * fixed item lists through read_items and resolve in order, then falls back to an RFC 3339 scanner
 * that shifts by the offset with checked_add. The strict reader runs one item list and maps its
 * failure to a message. White space is recognised by decoding UTF-8 code points.
 */
#include "core/forecasting/timestamp.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "base/error.hpp"
#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// Howard Hinnant's day-count algorithms, valid for every 64-bit year of the range.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
    // The year is counted from March, so January and February belong to the year before and the
    // leap day falls at the end of a counted year; 2024-02-10 is day 346 of counted year 2023.
    year -= month <= 2 ? 1 : 0;
    // Eras are 400-year blocks of 146097 days; subtracting 399 first makes the division round down
    // for negative years, so year -1 gives era -1, not 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // Days before each March-based month come from (153*m+2)/5, with m = 0 for March; for
    // 1970-01-01 the shifted month is 10 and the result is 306.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // Shifts the count so 1970-01-01 is day 0: era 4, year of era 369, day of era 135080, and
    // 4*146097 + 135080 = 719468.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The inverse of days_from_civil: moves the epoch to the March-based origin, splits off 400-year
// eras, recovers the counted year and month, then moves January and February back into the next
// calendar year.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) noexcept {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // The three corrections remove the leap days before day_of_era, so dividing by 365 gives the
    // year of era even on an era's last day: day 146096 gives (146096 - 100 + 4 - 1) / 365 = 399.
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Month counted from March = 0: day_of_year 306 gives (1530+2)/153 = 10, which is January, and
    // day 306 - 306 + 1 = 1.
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

// The Gregorian rule applied to every year of the proleptic range; C++ % keeps the dividend's
// sign, so -4 % 4 is 0 and year -4 counts as leap.
bool is_leap(std::int64_t year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
    static constexpr std::array<unsigned, 12> lengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must already be in 1..12 for the table index; from_civil checks it before calling.
    return month == 2 && is_leap(year) ? 29 : lengths[month - 1];
}

// Day numbers of the first and last representable days, the bounds from_epoch_days, min, max and
// checked_add hold to.
constexpr std::int64_t kMinDay = days_from_civil(ForecastTimestamp::kMinYear, 1, 1);
constexpr std::int64_t kMaxDay = days_from_civil(ForecastTimestamp::kMaxYear, 12, 31);

// --- Unicode white space ------------------------------------------------------

bool is_white_space(char32_t code) noexcept {
    // The Unicode White_Space set: tab through carriage return, space, next line, no-break space,
    // and the wider spaces and separators from U+1680 up.
    return (code >= 0x09 && code <= 0x0d) || code == 0x20 || code == 0x85 || code == 0xa0 || code == 0x1680 ||
           (code >= 0x2000 && code <= 0x200a) || code == 0x2028 || code == 0x2029 || code == 0x202f ||
           code == 0x205f || code == 0x3000;
}

// The code point starting at `at` and its length in bytes; length 0 for an invalid sequence.
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t count = 0;
    char32_t code = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    // The lead byte's high bits give the sequence length and its low bits the first payload bits;
    // a continuation byte (10xxxxxx) or any other pattern as a lead is refused.
    if ((lead & 0xe0) == 0xc0) {
        count = 2;
        code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        count = 3;
        code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        count = 4;
        code = lead & 0x07;
    } else {
        length = 0;
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (at + count > text.size()) {
        length = 0;
        return 0;
    }
    for (std::size_t index = 1; index < count; ++index) {
        const auto next = static_cast<unsigned char>(text[at + index]);
        if ((next & 0xc0) != 0x80) {
            length = 0;
            return 0;
        }
        // Each continuation byte adds six bits: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the
        // no-break space.
        code = (code << 6) | (next & 0x3f);
    }
    length = count;
    return code;
}

// Advances by whole code points while they are white space; an invalid sequence stops the trim, so
// its bytes are kept.
std::string_view trim_start(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 0;
        const char32_t code = decode(text, at, length);
        if (length == 0 || !is_white_space(code)) break;
        at += length;
    }
    return text.substr(at);
}

// Walks back from the end, stepping over at most three continuation bytes to find a lead, and
// removes the code point only when it is white space and its sequence ends exactly at the current
// end; otherwise the trim stops.
std::string_view trim_end(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        std::size_t length = 0;
        const char32_t code = decode(text, start, length);
        if (length == 0 || start + length != end || !is_white_space(code)) break;
        end = start;
    }
    return text.substr(0, end);
}

// --- Texts --------------------------------------------------------------------

void append_year(std::string& out, std::int64_t year) {
    // Years 0..9999 get four plain digits; others get a sign and at least four digits, since
    // {:+05} counts the sign in the width: -1 gives -0001, 10000 gives +10000.
    if (year >= 0 && year <= 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}", year);
    } else {
        fmt::format_to(std::back_inserter(out), "{:+05}", year);
    }
}

void append_fraction(std::string& out, std::uint32_t nanos) {
    // A zero fraction is left out; otherwise the fewest of 3, 6 or 9 digits that hold it exactly:
    // 250000000 ns gives .250, 1000 ns gives .000001, 1500 ns gives .000001500.
    if (nanos == 0) return;
    if (nanos % 1'000'000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
    } else {
        fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
    }
}

// Year-month-day, the separator, hh:mm:ss, then the fraction only when asked; the three public
// formatters differ only in the separator and this flag.
std::string format_with(ForecastTimestamp timestamp, char separator, bool with_fraction) {
    const CivilDateTime civil = timestamp.civil();
    std::string out;
    out.reserve(32);
    append_year(out, civil.year);
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}{}{:02}:{:02}:{:02}", civil.month, civil.day, separator,
                   civil.hour, civil.minute, civil.second);
    if (with_fraction) append_fraction(out, civil.nanosecond);
    return out;
}

// --- Pattern reading ------------------------------------------------------------
//
// The strftime-style patterns are read item by item, the way the date-time library the formats
// follow reads them: a number skips leading white space and takes one to `width` digits (a year
// may instead take a sign and any number of digits), a literal must match exactly, a space item
// skips any run of white space (also none), and the whole text must be used.

enum class Outcome : std::uint8_t { Ok, Invalid, TooShort, TooLong, OutOfRange };

// Maps a failed outcome to its message; the strict reader calls it only when the outcome is not
// Ok.
std::string_view outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::Invalid:
            return kTimestampInvalid;
        case Outcome::TooShort:
            return kTimestampTooShort;
        case Outcome::TooLong:
            return kTimestampTooLong;
        case Outcome::OutOfRange:
        case Outcome::Ok:
            break;
    }
    return kTimestampOutOfRange;
}

enum class Field : std::uint8_t { Year, Month, Day, Hour, Minute, Second };

// One step of a pattern: a number for `field`, one exact character, a run of white space, or an
// optional fraction; `field` and `literal` matter only to their own kinds.
struct Item {
    enum class Kind : std::uint8_t { Number, Literal, Space, Fraction } kind;
    Field field = Field::Year;
    char literal = 0;
};

constexpr Item number(Field field) { return Item{Item::Kind::Number, field, 0}; }
constexpr Item literal(char ch) { return Item{Item::Kind::Literal, Field::Year, ch}; }
constexpr Item space() { return Item{Item::Kind::Space, Field::Year, 0}; }
constexpr Item fraction() { return Item{Item::Kind::Fraction, Field::Year, 0}; }

// Fields left empty let resolve tell whether the pattern supplied them; the nanoseconds stay 0
// when no fraction is read.
struct Fields {
    std::optional<std::int64_t> year;
    std::optional<unsigned> month, day, hour, minute, second;
    std::uint32_t nanosecond = 0;
};

// Consumes up to max_digits leading digits, and only on success. Empty text is TooShort, a
// non-digit first is Invalid, and a value past INT64_MAX is OutOfRange, which only the unbounded
// signed year can reach.
Outcome scan_digits(std::string_view& text, std::size_t max_digits, std::int64_t& value) {
    if (text.empty()) return Outcome::TooShort;
    std::size_t used = 0;
    value = 0;
    while (used < text.size() && used < max_digits) {
        const char ch = text[used];
        if (ch < '0' || ch > '9') break;
        if (value > (INT64_MAX - (ch - '0')) / 10) return Outcome::OutOfRange;
        value = value * 10 + (ch - '0');
        ++used;
    }
    if (used == 0) return Outcome::Invalid;
    text.remove_prefix(used);
    return Outcome::Ok;
}

Outcome read_number(std::string_view& text, Field field, Fields& fields) {
    text = trim_start(text);
    std::int64_t value = 0;
    // Only a year may carry a sign, and then any number of digits: "+10000" reads 10000 and
    // "-0001" reads -1. Without a sign a year takes at most four digits, so in "20240" the last
    // "0" is left for the next item.
    if (field == Field::Year && !text.empty() && (text.front() == '-' || text.front() == '+')) {
        const bool negative = text.front() == '-';
        text.remove_prefix(1);
        if (const Outcome outcome = scan_digits(text, SIZE_MAX, value); outcome != Outcome::Ok) return outcome;
        fields.year = negative ? -value : value;
        return Outcome::Ok;
    }
    // Other fields take one or two digits, so "7" and "07" both read as 7.
    if (const Outcome outcome = scan_digits(text, field == Field::Year ? 4 : 2, value); outcome != Outcome::Ok) {
        return outcome;
    }
    // Each field is checked only against its widest range; whether the day exists in its month is
    // left to from_civil.
    auto within = [&](std::int64_t low, std::int64_t high) { return value >= low && value <= high; };
    switch (field) {
        case Field::Year:
            fields.year = value;
            return Outcome::Ok;
        case Field::Month:
            if (!within(1, 12)) return Outcome::OutOfRange;
            fields.month = static_cast<unsigned>(value);
            return Outcome::Ok;
        case Field::Day:
            if (!within(1, 31)) return Outcome::OutOfRange;
            fields.day = static_cast<unsigned>(value);
            return Outcome::Ok;
        case Field::Hour:
            if (!within(0, 23)) return Outcome::OutOfRange;
            fields.hour = static_cast<unsigned>(value);
            return Outcome::Ok;
        case Field::Minute:
            if (!within(0, 59)) return Outcome::OutOfRange;
            fields.minute = static_cast<unsigned>(value);
            return Outcome::Ok;
        case Field::Second:
            // 60 is a leap second to the reader; the resolution step refuses it.
            if (!within(0, 60)) return Outcome::OutOfRange;
            fields.second = static_cast<unsigned>(value);
            return Outcome::Ok;
    }
    return Outcome::Invalid;
}

// With no '.' nothing is consumed. After a '.' at least one digit is needed; the first nine become
// nanoseconds and further digits are skipped: ".25" gives 250000000, ".1234567891" gives
// 123456789.
Outcome read_fraction(std::string_view& text, Fields& fields) {
    if (text.empty() || text.front() != '.') return Outcome::Ok;
    text.remove_prefix(1);
    std::int64_t digits = 0;
    const std::size_t before = text.size();
    if (const Outcome outcome = scan_digits(text, 9, digits); outcome != Outcome::Ok) return outcome;
    // before - text.size() is the count of digits read; each missing place up to nine multiplies
    // by ten.
    for (std::size_t used = before - text.size(); used < 9; ++used) digits *= 10;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') text.remove_prefix(1);
    fields.nanosecond = static_cast<std::uint32_t>(digits);
    return Outcome::Ok;
}

// Runs the items in order on a shrinking view and returns the first failing item's outcome; text
// left after the last item is TooLong.
Outcome read_items(std::span<const Item> items, std::string_view text, Fields& fields) {
    for (const Item& item : items) {
        Outcome outcome = Outcome::Ok;
        switch (item.kind) {
            case Item::Kind::Number:
                outcome = read_number(text, item.field, fields);
                break;
            case Item::Kind::Literal:
                // A literal at the end of the text is TooShort rather than Invalid, which selects
                // the strict reader's message.
                if (text.empty()) return Outcome::TooShort;
                if (text.front() != item.literal) return Outcome::Invalid;
                text.remove_prefix(1);
                break;
            case Item::Kind::Space:
                // A space item also accepts an empty run.
                text = trim_start(text);
                break;
            case Item::Kind::Fraction:
                outcome = read_fraction(text, fields);
                break;
        }
        if (outcome != Outcome::Ok) return outcome;
    }
    return text.empty() ? Outcome::Ok : Outcome::TooLong;
}

// The date-time of the read fields; a missing second is 0, a missing hour or minute is midnight
// only when `date_only`.
Outcome resolve(const Fields& fields, bool date_only, ForecastTimestamp& out) {
    // Every pattern must supply year, month and day; the date pattern leaves hour and minute
    // unset, so it is only resolvable with date_only.
    if (!fields.year || !fields.month || !fields.day) return Outcome::Invalid;
    CivilDateTime civil{*fields.year, *fields.month, *fields.day};
    if (!date_only) {
        // Hour and minute are required; the minute patterns leave second unset, read as 0.
        if (!fields.hour || !fields.minute) return Outcome::Invalid;
        civil.hour = *fields.hour;
        civil.minute = *fields.minute;
        civil.second = fields.second.value_or(0);
        civil.nanosecond = fields.nanosecond;
    }
    // from_civil makes the final check, so a day missing from its month (2023-02-29), second 60 or
    // a year out of range become OutOfRange here.
    const auto timestamp = ForecastTimestamp::from_civil(civil);
    if (!timestamp) return Outcome::OutOfRange;
    out = *timestamp;
    return Outcome::Ok;
}

// The lenient patterns: seconds or minutes, with a space or 'T' between date and time. None has a
// fraction item, so a '.' after the seconds leaves text over and every one of them fails on it.
constexpr std::array kSpaceSeconds = {number(Field::Year), literal('-'), number(Field::Month), literal('-'),
                                      number(Field::Day),  space(),      number(Field::Hour),  literal(':'),
                                      number(Field::Minute), literal(':'), number(Field::Second)};
constexpr std::array kTeeSeconds = {number(Field::Year), literal('-'), number(Field::Month), literal('-'),
                                    number(Field::Day),  literal('T'), number(Field::Hour),  literal(':'),
                                    number(Field::Minute), literal(':'), number(Field::Second)};
constexpr std::array kSpaceMinutes = {number(Field::Year), literal('-'), number(Field::Month), literal('-'),
                                      number(Field::Day),  space(),      number(Field::Hour),  literal(':'),
                                      number(Field::Minute)};
constexpr std::array kTeeMinutes = {number(Field::Year), literal('-'), number(Field::Month), literal('-'),
                                    number(Field::Day),  literal('T'), number(Field::Hour),  literal(':'),
                                    number(Field::Minute)};
// Date only; resolved with date_only, so the time stays midnight.
constexpr std::array kDate = {number(Field::Year), literal('-'), number(Field::Month), literal('-'),
                              number(Field::Day)};
// The strict pattern: white space before each separator and at the end, while numbers skip their
// own leading white space, so " 2024 - 03-01T12:30:05.5 " reads as 2024-03-01T12:30:05.500.
constexpr std::array kStandard = {number(Field::Year), space(), literal('-'), number(Field::Month), space(),
                                  literal('-'), number(Field::Day), space(), literal('T'), number(Field::Hour),
                                  space(), literal(':'), number(Field::Minute), space(), literal(':'),
                                  number(Field::Second), fraction(), space()};

// Any failure, reading or resolving, becomes nullopt so the caller can try the next pattern; the
// specific outcome is dropped.
std::optional<ForecastTimestamp> try_pattern(std::span<const Item> items, std::string_view text, bool date_only) {
    Fields fields;
    ForecastTimestamp out;
    if (read_items(items, text, fields) != Outcome::Ok || resolve(fields, date_only, out) != Outcome::Ok) {
        return std::nullopt;
    }
    return out;
}

// --- RFC 3339 -------------------------------------------------------------------

bool fixed_digits(std::string_view text, std::size_t& at, std::size_t count, unsigned& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t index = 0; index < count; ++index) {
        const char ch = text[at + index];
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    at += count;
    return true;
}

bool expect(std::string_view text, std::size_t& at, char ch) {
    if (at >= text.size() || text[at] != ch) return false;
    ++at;
    return true;
}

// YYYY-MM-DD, 'T' / 't' / ' ', hh:mm:ss, an optional fraction, then "Z" / "z" or ±hh:mm.
std::optional<ForecastTimestamp> parse_rfc3339(std::string_view text) {
    std::size_t at = 0;
    // Read as unsigned because fixed_digits writes unsigned; four digits limit RFC 3339 years to
    // 0000..9999.
    unsigned year = 0;
    CivilDateTime civil;
    if (!fixed_digits(text, at, 4, year) || !expect(text, at, '-') || !fixed_digits(text, at, 2, civil.month) ||
        !expect(text, at, '-') || !fixed_digits(text, at, 2, civil.day)) {
        return std::nullopt;
    }
    civil.year = year;
    if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return std::nullopt;
    ++at;
    if (!fixed_digits(text, at, 2, civil.hour) || !expect(text, at, ':') || !fixed_digits(text, at, 2, civil.minute) ||
        !expect(text, at, ':') || !fixed_digits(text, at, 2, civil.second)) {
        return std::nullopt;
    }
    // Any number of fraction digits is accepted but only the first nine count; ".5" pads to
    // 500000000 ns.
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t digits = 0;
        std::uint32_t nanos = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
            ++digits;
            ++at;
        }
        // A '.' with no digit after it refuses the text.
        if (digits == 0) return std::nullopt;
        for (std::size_t pad = digits; pad < 9; ++pad) nanos *= 10;
        civil.nanosecond = nanos;
    }
    // An offset is required; a text ending after the time or fraction is refused.
    if (at >= text.size()) return std::nullopt;
    std::int64_t offset_seconds = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        const bool negative = text[at] == '-';
        ++at;
        unsigned hours = 0;
        unsigned minutes = 0;
        if (!fixed_digits(text, at, 2, hours) || !expect(text, at, ':') || !fixed_digits(text, at, 2, minutes) ||
            hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        // The offset in seconds with its sign: +05:30 gives 19800, so 10:00+05:30 becomes 04:30
        // UTC.
        offset_seconds = (static_cast<std::int64_t>(hours) * 60 + minutes) * 60;
        if (negative) offset_seconds = -offset_seconds;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const auto local = ForecastTimestamp::from_civil(civil);
    // from_civil refuses second 60 here too; the offset shift may cross a day boundary or leave
    // the range, and checked_add reports the latter as nullopt.
    if (!local) return std::nullopt;
    // The same instant in UTC: the local time minus its offset.
    return local->checked_add(TimeDelta::from_seconds(-offset_seconds));
}

}  // namespace

// --- ForecastTimestamp ----------------------------------------------------------

std::optional<ForecastTimestamp> ForecastTimestamp::from_civil(const CivilDateTime& civil) {
    // All fields are checked before any arithmetic, and month before days_in_month because ||
    // stops at the first failure; second 60 falls outside 0..59.
    if (civil.year < kMinYear || civil.year > kMaxYear || civil.month < 1 || civil.month > 12 || civil.day < 1 ||
        civil.day > days_in_month(civil.year, civil.month) || civil.hour > 23 || civil.minute > 59 ||
        civil.second > 59 || civil.nanosecond >= kNanosPerSecond) {
        return std::nullopt;
    }
    // At most 86399 seconds times 1e9 plus less than 1e9, so the stored nanoseconds stay below
    // kNanosPerDay.
    const std::int64_t seconds = (static_cast<std::int64_t>(civil.hour) * 60 + civil.minute) * 60 + civil.second;
    return ForecastTimestamp(days_from_civil(civil.year, civil.month, civil.day),
                             seconds * kNanosPerSecond + civil.nanosecond);
}

std::optional<ForecastTimestamp> ForecastTimestamp::from_epoch_days(std::int64_t days, std::int64_t nanos_of_day) {
    // Holds the invariant that civil, checked_add and operator- rely on: days within [kMinDay,
    // kMaxDay], nanoseconds within [0, kNanosPerDay).
    if (days < kMinDay || days > kMaxDay || nanos_of_day < 0 || nanos_of_day >= kNanosPerDay) return std::nullopt;
    return ForecastTimestamp(days, nanos_of_day);
}

ForecastTimestamp ForecastTimestamp::at(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                        unsigned minute, unsigned second, std::uint32_t nanosecond) {
    const auto timestamp = from_civil(CivilDateTime{year, month, day, hour, minute, second, nanosecond});
    // An invalid date-time goes to FL_ENSURE instead of being returned as nullopt, so fixture
    // callers need no check.
    FL_ENSURE(timestamp.has_value(), "fixture date-time is not valid");
    return *timestamp;
}

ForecastTimestamp ForecastTimestamp::min() noexcept { return ForecastTimestamp(kMinDay, 0); }

// The last nanosecond of kMaxDay: 262143-12-31T23:59:59.999999999.
ForecastTimestamp ForecastTimestamp::max() noexcept { return ForecastTimestamp(kMaxDay, kNanosPerDay - 1); }

// nanos_ is never negative, so plain division and % give hours 0..23 and the other fields in
// range.
CivilDateTime ForecastTimestamp::civil() const noexcept {
    CivilDateTime out;
    civil_from_days(days_, out.year, out.month, out.day);
    const std::int64_t seconds = nanos_ / kNanosPerSecond;
    out.hour = static_cast<unsigned>(seconds / 3600);
    out.minute = static_cast<unsigned>(seconds / 60 % 60);
    out.second = static_cast<unsigned>(seconds % 60);
    out.nanosecond = static_cast<std::uint32_t>(nanos_ % kNanosPerSecond);
    return out;
}

std::optional<ForecastTimestamp> ForecastTimestamp::checked_add(TimeDelta delta) const noexcept {
    // Whole days and the rest are added separately, so nothing overflows for any delta whose
    // seconds fit in 64 bits.
    std::int64_t days = delta.seconds / kSecondsPerDay;
    // The leftover seconds are under one day in magnitude, so this and the addition of nanos_ stay
    // far inside 64 bits; the sum may be negative.
    std::int64_t nanos = (delta.seconds % kSecondsPerDay) * kNanosPerSecond + delta.nanos;
    nanos += nanos_;
    // Whole days are carried out, then one day is borrowed when % left a negative remainder, so
    // nanos ends in [0, kNanosPerDay): nanos_ of 1 h plus a delta of -2 h gives -1 h, which
    // becomes 23 h with one day less.
    days += nanos / kNanosPerDay;
    nanos %= kNanosPerDay;
    if (nanos < 0) {
        nanos += kNanosPerDay;
        days -= 1;
    }
    // The bound is tested as a difference from days_, so days_ + days is computed only once it is
    // known to lie in range.
    if (days > kMaxDay - days_ || days < kMinDay - days_) return std::nullopt;
    return from_epoch_days(days_ + days, nanos);
}

// Day and nanosecond differences are combined, then normalised so nanos is in [0, 1e9): 00:00
// minus 23:59:59.5 of the day before gives 1 s and -500000000 ns, which becomes 0 s and 500000000
// ns.
TimeDelta operator-(ForecastTimestamp later, ForecastTimestamp earlier) noexcept {
    const std::int64_t days = later.epoch_days() - earlier.epoch_days();
    std::int64_t nanos = later.nanos_of_day() - earlier.nanos_of_day();
    std::int64_t seconds = days * ForecastTimestamp::kSecondsPerDay + nanos / ForecastTimestamp::kNanosPerSecond;
    nanos %= ForecastTimestamp::kNanosPerSecond;
    if (nanos < 0) {
        nanos += ForecastTimestamp::kNanosPerSecond;
        seconds -= 1;
    }
    return TimeDelta{seconds, nanos};
}

// Both parts feed the hash, so timestamps equal under operator<=> hash equally; the casts to
// unsigned make the multiply and shift wrap rather than overflow.
std::size_t ForecastTimestampHash::operator()(const ForecastTimestamp& timestamp) const noexcept {
    const auto days = static_cast<std::uint64_t>(timestamp.epoch_days());
    const auto nanos = static_cast<std::uint64_t>(timestamp.nanos_of_day());
    return static_cast<std::size_t>(days * 0x9e3779b97f4a7c15ULL ^ (nanos + 0x632be59bd9b4e019ULL + (days << 6)));
}

std::string format_forecast_timestamp(ForecastTimestamp timestamp) { return format_with(timestamp, 'T', true); }

std::string format_forecast_timestamp_seconds(ForecastTimestamp timestamp) {
    return format_with(timestamp, 'T', false);
}

std::string timestamp_message_text(ForecastTimestamp timestamp) { return format_with(timestamp, ' ', true); }

std::string duration_message_text(TimeDelta delta) {
    return fmt::format("{} seconds and {} nanoseconds", delta.seconds, delta.nanos);
}

// Trims first so every pattern accepts surrounding white space, but the refusal message quotes the
// untrimmed text. The first pattern that matches the whole text wins; RFC 3339 runs last, after
// every pattern has failed.
ForecastTimestamp parse_forecast_timestamp(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) throw_invalid_input("forecast timestamp must not be empty");
    for (const std::span<const Item> pattern : {std::span<const Item>(kSpaceSeconds), std::span<const Item>(kTeeSeconds),
                                                std::span<const Item>(kSpaceMinutes), std::span<const Item>(kTeeMinutes)}) {
        if (auto timestamp = try_pattern(pattern, trimmed, false)) return *timestamp;
    }
    if (auto timestamp = try_pattern(kDate, trimmed, true)) return *timestamp;
    if (auto timestamp = parse_rfc3339(trimmed)) return *timestamp;
    throw_invalid_input(fmt::format("forecast timestamp {} is not parseable", text));
}

// Unlike the lenient reader it neither trims first nor tries alternatives, and reports why: the
// read outcome, or resolve's when reading succeeded. "2024-03-01T12" gives "premature end of
// input"; "2023-02-29T00:00:00" gives "input is out of range".
NaiveDateTimeParse parse_naive_datetime_text(std::string_view text) {
    Fields fields;
    Outcome outcome = read_items(kStandard, text, fields);
    ForecastTimestamp out;
    if (outcome == Outcome::Ok) {
        outcome = resolve(fields, false, out);
    }
    if (outcome != Outcome::Ok) return NaiveDateTimeParse{std::nullopt, outcome_text(outcome)};
    return NaiveDateTimeParse{out, {}};
}

// Start then end; both stop at the first non-white or invalid sequence, so an all-white text
// becomes empty.
std::string_view trim_unicode_whitespace(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace ferrolinde::core
