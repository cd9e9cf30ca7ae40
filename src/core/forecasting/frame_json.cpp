/*
 * Bridges forecast frames and JSON. Reading always decodes the raw parts first and then runs them
 * through `ForecastFrame::create`. A `create` refusal becomes a JSON error: positioned when read
 * from text, positionless when read from a value. The text helpers turn JSON errors into
 * `CoreError::serialization`.
 */
#include "core/forecasting/frame_json.hpp"

#include <utility>

#include "core/core_error.hpp"
#include "core/forecasting/texts.hpp"

namespace ferrolinde::json {

core::ForecastFrame Codec<core::ForecastFrame>::read(Reader& reader) {
    core::ForecastFrameParts parts = RecordKind<core::ForecastFrameParts>::read(reader);
    try {
        return core::ForecastFrame::create(std::move(parts.rows), parts.frequency, std::move(parts.metadata));
    } catch (const core::CoreError& error) {
        // The reader is already past the whole frame, so the reported position is the frame's end.
        throw reader.error_here(error.detail());
    }
}

core::ForecastFrame Codec<core::ForecastFrame>::validated(core::ForecastFrameParts parts) {
    try {
        return core::ForecastFrame::create(std::move(parts.rows), parts.frequency, std::move(parts.metadata));
    } catch (const core::CoreError& error) {
        // A parsed value carries no text position, so the error is a plain Data error.
        throw JsonError(JsonError::Kind::Data, error.detail());
    }
}

}  // namespace ferrolinde::json

namespace ferrolinde::core {

std::string forecast_frame_to_json(const ForecastFrame& frame) {
    std::string out;
    json::Writer writer(out, json::Style::Compact, kForecastExponentSign);
    json::Codec<ForecastFrame>::write(writer, frame);
    return out;
}

ForecastFrame forecast_frame_from_json(std::string_view text) {
    try {
        return json::from_text<ForecastFrame>(text);
    } catch (const json::JsonError& error) {
        // The JSON error's message, position included, becomes the serialization error's text.
        throw CoreError::serialization(error.what());
    }
}

}  // namespace ferrolinde::core
