/*
 * Builds time axes from RFC 3339 texts or from their JSON record and renders them back. `create`
 * parses each text to an Instant and supplies the "UTC" default zone. `from_json` reads Instants
 * directly and adds only the emptiness rule.
 */
#include "geo_core/time_index.hpp"

#include "geo_core/contract_json.hpp"

namespace ferrolinde::geo_core {

namespace {

constexpr std::string_view kEmptyTimestamps = "timestamps must not be empty";

}  // namespace

TimeIndex TimeIndex::create(std::vector<std::string> timestamps, std::optional<std::string> frequency,
                            std::optional<std::string> timezone) {
    // Checked before any parsing, so an empty list never reports a timestamp error.
    if (timestamps.empty()) throw_invalid_input(std::string(kEmptyTimestamps));
    Fields fields;
    fields.timestamps.reserve(timestamps.size());
    for (const std::string& text : timestamps) fields.timestamps.push_back(parse_timestamp(text));
    fields.frequency = std::move(frequency);
    fields.timezone = timezone ? std::move(*timezone) : std::string("UTC");
    return TimeIndex(std::move(fields));
}

TimeIndex TimeIndex::from_json(std::string_view text) {
    Fields fields = read_json<Fields>(text);
    // The reader has already filled every field, so emptiness is the only rule left to apply.
    if (fields.timestamps.empty()) throw_invalid_input(std::string(kEmptyTimestamps));
    return TimeIndex(std::move(fields));
}

std::string TimeIndex::to_json() const { return write_json(fields_); }

std::vector<std::string> TimeIndex::timestamps() const {
    std::vector<std::string> texts;
    texts.reserve(fields_.timestamps.size());
    // The texts are rendered anew on each call and not cached.
    for (const Instant& instant : fields_.timestamps) texts.push_back(rfc3339_text(instant));
    return texts;
}

}  // namespace ferrolinde::geo_core
