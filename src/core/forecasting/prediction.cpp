/*
 * Builds prediction and record keys and their printed forms, joining fields with U+001F, and reads
 * record keys out of JSON records by member name.
 */
#include "core/forecasting/prediction.hpp"

#include <fmt/format.h>

namespace ferrolinde::core {

namespace {

constexpr char kUnitSeparator = '\x1f';

}  // namespace

std::string prediction_key_text(const PredictionKey& key) {
    return fmt::format("{}{}{}{}{}{}{}", key.series_id, kUnitSeparator, format_forecast_timestamp(key.timestamp),
                       kUnitSeparator, key.horizon, kUnitSeparator, key.model);
}

std::string prediction_key_message(const PredictionKey& key) {
    return fmt::format("series {}, timestamp {}, horizon {}, model {}", key.series_id,
                       timestamp_message_text(key.timestamp), key.horizon, key.model);
}

RecordKey prediction_record_key(std::string_view series_id, ForecastTimestamp timestamp, std::uint64_t horizon) {
    // Uses the seconds form of the timestamp, so a native point and a JSON record agree only when
    // the record's timestamp text matches it exactly.
    return RecordKey{std::string(series_id), format_forecast_timestamp_seconds(timestamp), horizon};
}

RecordKey json_record_key(const json::Value& record) {
    RecordKey key;
    // A series_id or timestamp that is absent or not a string yields the empty text; for example,
    // a numeric series_id of 7 gives "".
    auto text = [&](std::string_view name) -> std::string {
        const json::Value* member = record.find(name);
        return member != nullptr && member->type() == json::Value::Type::String ? member->as_string() : std::string();
    };
    key.series_id = text("series_id");
    key.timestamp = text("timestamp");
    const json::Value* horizon = record.find("horizon");
    // Only an Unsigned value is taken, and any other type leaves horizon 0.
    if (horizon != nullptr && horizon->type() == json::Value::Type::Unsigned) key.horizon = horizon->as_unsigned();
    return key;
}

std::string record_key_text(const RecordKey& key) {
    return fmt::format("{}{}{}{}{}", key.series_id, kUnitSeparator, key.timestamp, kUnitSeparator, key.horizon);
}

}  // namespace ferrolinde::core
