#pragma once

// How forecast timestamps and frequencies are written and read in JSON documents: a timestamp is
// the string format_forecast_timestamp writes and is read back by the strict standard-form reader
// (parse_naive_datetime_text: no space for the 'T', no date-only text, no offset); a frequency is
// "hourly", "daily" or "weekly", also read as a one-key object {"daily": null}.

#include "core/forecasting/frequency.hpp"
#include "core/forecasting/timestamp.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {

struct TimestampKind {
    using value_type = ForecastTimestamp;
    static constexpr std::string_view expected_words = "a formatted date and time string";

    static void write(json::Writer& writer, ForecastTimestamp timestamp) {
        writer.string(format_forecast_timestamp(timestamp));
    }
    // Errors are placed just after the value read.
    static ForecastTimestamp read(json::Reader& reader);
    // Errors carry no position.
    template <json::AnyValue V>
    static ForecastTimestamp read(const V& value) {
        if (value.type() != V::Type::String) throw json::invalid_type_error(value.describe(), expected_words);
        return from_text(value.as_string());
    }

private:
    static ForecastTimestamp from_text(const std::string& text);
};

}  // namespace ferrolinde::core

namespace ferrolinde::json {

template <>
struct Codec<core::ForecastFrequency> {
    static constexpr auto enumeration = json::enumeration<core::ForecastFrequency>(
        "ForecastFrequency", unit("hourly", core::ForecastFrequency::Hourly),
        unit("daily", core::ForecastFrequency::Daily), unit("weekly", core::ForecastFrequency::Weekly));
};

}  // namespace ferrolinde::json
