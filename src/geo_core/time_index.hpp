#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geo_core/instant.hpp"

namespace ferrolinde::json {
template <class T>
struct Codec;
}

namespace ferrolinde::geo_core {

// The time axis of a geographic data set: one UTC instant per point, in the order given (order,
// spacing and repeats are not examined), an optional frequency label and a time-zone label, both
// stored unexamined. Built only through `create` or `from_json`, never modified afterwards.
class TimeIndex {
public:
    // The record as written to JSON, fields in key order.
    struct Fields {
        std::vector<Instant> timestamps;
        std::optional<std::string> frequency;
        std::string timezone;

        bool operator==(const Fields&) const = default;
    };

    // Refuses an empty list ("timestamps must not be empty"), then parses each text in order with
    // `parse_timestamp`, the first failure ending construction. The time zone is "UTC" when none
    // is given.
    static TimeIndex create(std::vector<std::string> timestamps, std::optional<std::string> frequency = std::nullopt,
                            std::optional<std::string> timezone = std::nullopt);

    // Reads the compact JSON object (or the array of its three values); "timestamps" and
    // "timezone" are required, timestamps must carry a time (see `parse_json_timestamp`). Reader
    // failures are Serialization errors; an empty list is then refused as by `create`.
    static TimeIndex from_json(std::string_view text);

    // {"timestamps":[...],"frequency":...,"timezone":...}, instants written with "Z".
    std::string to_json() const;

    // Each instant in RFC 3339 form with the offset +00:00.
    std::vector<std::string> timestamps() const;

    const std::vector<Instant>& instants() const noexcept { return fields_.timestamps; }
    std::size_t size() const noexcept { return fields_.timestamps.size(); }
    const std::optional<std::string>& frequency() const noexcept { return fields_.frequency; }
    const std::string& timezone() const noexcept { return fields_.timezone; }
    const Fields& fields() const noexcept { return fields_; }

    bool operator==(const TimeIndex&) const = default;

private:
    explicit TimeIndex(Fields fields) : fields_(std::move(fields)) {}
    // A time axis nested in another record is read without the emptiness rule; the outer record's
    // own rules cover it.
    friend struct json::Codec<TimeIndex>;

    Fields fields_;
};

}  // namespace ferrolinde::geo_core
