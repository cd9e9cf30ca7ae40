/*
 * Wraps the records of a piecewise document in its outer JSON object with columns, model key,
 * records and one optional extra member. envelope_text works from per-series pre-rendered text
 * chunks, envelope_value from per-series arrays of record values.
 */
#include "core/forecasting/piecewise/document_table.hpp"

#include <utility>

#include "core/forecasting/piecewise/forecaster.hpp"

namespace ferrolinde::core::piecewise_documents {

std::string compact_text(const json::Value& value) {
    std::string text;
    // Compact style with the forecast exponent sign, so number formatting matches the rest of the
    // forecast output.
    json::Writer writer(text, json::Style::Compact, kForecastExponentSign);
    json::ValueKind::write(writer, value);
    return text;
}

std::string envelope_text(const json::Value& columns, std::string_view extra_key, const json::Value& extra,
                          const std::vector<std::string>& series_records) {
    // Chunks are joined with commas inside brackets, so each chunk must be bare comma-separated
    // records; empty chunks are skipped without a comma, e.g. "a", "", "b" gives [a,b].
    std::string records = "[";
    bool first = true;
    for (const std::string& chunk : series_records) {
        if (chunk.empty()) continue;
        if (!first) records += ',';
        records += chunk;
        first = false;
    }
    records += ']';

    std::string text = "{\"columns\":" + compact_text(columns) + ",\"model\":";
    json::append_json_string(text, kPiecewiseModelKey);
    const std::string extra_member = extra_key.empty() ? std::string() : ",\"" + std::string(extra_key) + "\":" + compact_text(extra);
    // The extra member goes before records when its key sorts lower in bytes ("levels") and after
    // it otherwise ("samples"); an empty key adds no member.
    const bool extra_first = !extra_key.empty() && extra_key < std::string_view("records");
    if (extra_first) text += extra_member;
    text += ",\"records\":" + records;
    if (!extra_first) text += extra_member;
    text += '}';
    return text;
}

// Record chunks are moved, not copied, into one array in series order; extra is ignored when
// extra_key is empty.
json::Value envelope_value(const json::Value& columns, std::string_view extra_key, json::Value extra,
                           std::vector<json::Value::Array> series_records) {
    json::Value::Array records;
    for (json::Value::Array& chunk : series_records) {
        for (json::Value& record : chunk) records.push_back(std::move(record));
    }
    json::Value::Object envelope;
    envelope.emplace("columns", columns);
    envelope.emplace("model", json::Value(kPiecewiseModelKey));
    envelope.emplace("records", json::Value(std::move(records)));
    if (!extra_key.empty()) envelope.emplace(std::string(extra_key), std::move(extra));
    return json::Value(std::move(envelope));
}

}  // namespace ferrolinde::core::piecewise_documents
