#pragma once

// The JSON form of forecast frames, as fitted states and artifacts embed them: a row is
// {"series_id", "timestamp", "target", "covariates"}, the metadata its nine fields, a frame
// {"rows", "frequency", "metadata"}, keys in that order; non-finite numbers are written as null
// and read back as NaN. Readers take keys in any order (unknown keys skipped, repeated keys
// refused), or an array of the fields in order. Absent: "covariates" gives no covariates, the
// three column names give none, the three flags false; everything else is required (the column
// names are required in the array form, where null stands for none).
//
// A frame read from JSON goes through ForecastFrame::create under its own flags, so an edited
// document cannot smuggle in unsorted, duplicate or infinite rows; its refusal becomes a JSON
// error at the end of the frame ("duplicate forecast timestamp ... at line 1 column 230"). A frame
// the library wrote always reads back equal.

#include <string>
#include <string_view>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/json_kinds.hpp"
#include "json/json.hpp"

namespace ferrolinde::json {

template <>
struct Codec<core::ForecastRow> {
    using R = core::ForecastRow;
    static constexpr auto record =
        json::record<R>("ForecastRow", field("series_id", &R::series_id),
                        field<core::TimestampKind>("timestamp", &R::timestamp), field("target", &R::target),
                        field("covariates", &R::covariates).defaulted());
};

template <>
struct Codec<core::ForecastFrameMetadata> {
    using M = core::ForecastFrameMetadata;
    static constexpr auto record = json::record<M>(
        "ForecastFrameMetadata", field("timestamp_col", &M::timestamp_col), field("target_col", &M::target_col),
        field("series_id_col", &M::series_id_col), field("static_covariates", &M::static_covariates),
        field("known_future_covariates", &M::known_future_covariates),
        field("historical_covariates", &M::historical_covariates),
        field("allow_irregular", &M::allow_irregular).defaulted(),
        field("allow_missing_targets", &M::allow_missing_targets).defaulted(),
        field("allow_missing_covariates", &M::allow_missing_covariates).defaulted());
};

template <>
struct Codec<core::ForecastFrameParts> {
    using F = core::ForecastFrameParts;
    static constexpr auto record =
        json::record<F>("ForecastFrame", field("rows", &F::rows), field("frequency", &F::frequency),
                        field("metadata", &F::metadata));
};

// The frame itself: written as its parts, read as parts and then validated.
template <>
struct Codec<core::ForecastFrame> {
    static void write(Writer& writer, const core::ForecastFrame& frame) {
        RecordKind<core::ForecastFrameParts>::write(writer, frame.parts());
    }
    static core::ForecastFrame read(Reader& reader);
    template <AnyValue V>
    static core::ForecastFrame read(const V& value) {
        return validated(RecordKind<core::ForecastFrameParts>::read(value));
    }

private:
    // ForecastFrame::create of the parts; its refusal as a positionless JSON error.
    static core::ForecastFrame validated(core::ForecastFrameParts parts);
};

}  // namespace ferrolinde::json

namespace ferrolinde::core {

// A frame as compact JSON text (the forecast documents' float texts).
std::string forecast_frame_to_json(const ForecastFrame& frame);

// A frame read from a whole JSON text; any refusal is CoreError::Serialization with the reader's
// message and position.
ForecastFrame forecast_frame_from_json(std::string_view text);

}  // namespace ferrolinde::core
