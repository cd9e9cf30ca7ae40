/*
 * Reads forecast timestamps from JSON. The text is parsed with parse_naive_datetime_text, and its
 * error text is passed on when parsing fails.
 */
#include "core/forecasting/json_kinds.hpp"

#include <string>

namespace ferrolinde::core {

ForecastTimestamp TimestampKind::read(json::Reader& reader) {
    const json::Value value = reader.read_value();
    // A non-string is refused with the type error at the reader's current position.
    if (value.type() != json::Value::Type::String) {
        throw reader.error_here(json::invalid_type_error(value.describe(), expected_words).detail());
    }
    const NaiveDateTimeParse parsed = parse_naive_datetime_text(value.as_string());
    if (!parsed.value) throw reader.error_here(std::string(parsed.error));
    return *parsed.value;
}

ForecastTimestamp TimestampKind::from_text(const std::string& text) {
    const NaiveDateTimeParse parsed = parse_naive_datetime_text(text);
    // A data-kind error without a position, as documented for the value overload.
    if (!parsed.value) throw json::JsonError(json::JsonError::Kind::Data, std::string(parsed.error));
    return *parsed.value;
}

}  // namespace ferrolinde::core
