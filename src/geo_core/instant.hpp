#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrolinde::geo_core {

// A UTC date-time with nanoseconds. A leap second (written as second 60) is held as the second
// before it with 1e9 added to the nanoseconds, so the member-wise order is the order in time:
// date, then second of the day, then nanosecond.
struct Instant {
    std::int64_t seconds = 0;        // since 1970-01-01T00:00:00 UTC
    std::uint32_t nanoseconds = 0;   // below 1e9, or below 2e9 inside a leap second

    friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The timestamp parser of `TimeIndex::create`. Takes the first form that fits the whole text:
//   - a date-time: YYYY-MM-DD, a separator "T", "t" or a blank, HH:MM:SS, an optional fraction of
//     a second, then optionally "Z", "z" or a numeric offset ±HH:MM (converted to UTC; without
//     one the time is taken as UTC);
//   - a date alone, YYYY-MM-DD, taken as midnight UTC.
// Nothing may be left over (a trailing blank fails). Years run from 0000 to 9999, also after the
// conversion to UTC. Failure: GeoCoreError "invalid timestamp {}" with the text quoted.
Instant parse_timestamp(std::string_view text);

// The form JSON texts carry: a date-time as above (never a date alone) whose zone is "Z", "z",
// "UTC" in any letter case or a numeric offset with or without the colon, optionally after
// blanks; or a date-time with the separator "T" or "t" and no zone at all, taken as UTC.
std::optional<Instant> parse_json_timestamp(std::string_view text);

// YYYY-MM-DDTHH:MM:SS, then a fraction only when the nanoseconds are not zero (3, 6 or 9 digits,
// the fewest that hold it), then the offset: "+00:00" for `rfc3339_text`, "Z" for `json_text`.
std::string rfc3339_text(Instant instant);
std::string json_text(Instant instant);

}  // namespace ferrolinde::geo_core
