#pragma once

// The saved form of the naive and seasonal-naive models: the model's own record, written compactly
// as exactly one JSON value ({"fitted": ...} and {"season_length": ..., "fitted": ...}), with the
// fitted local state {"frame", "history_by_series", "anchor_timestamp_by_series"} inside and the
// frame in its own JSON form. No kind or version key: the text is the record.
//
// Readers take keys in any order (unknown keys skipped, repeated keys refused) or the array form of
// each record; an absent or null "fitted" is an unfitted model. What they read must describe a
// model a fit could have left: the frame passes the frame checks, the per-series maps hold exactly
// the frame's series with its rows, and the season length passes the constructor's check with every
// series holding one complete season. Anything else is refused where the record ends, so a crafted
// state can never reach predict.

#include <string>
#include <string_view>

#include "core/forecasting/frame_json.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"

namespace ferrolinde::json {

template <>
struct Codec<core::FittedLocalState> {
    using S = core::FittedLocalState;
    static constexpr auto record = json::record<S>(
        "FittedLocalState", field("frame", &S::frame), field("history_by_series", &S::history_by_series),
        field<Map<core::TimestampKind, core::SeriesMap<core::ForecastTimestamp>>>("anchor_timestamp_by_series",
                                                                                &S::anchor_timestamp_by_series));
};

template <>
struct Codec<core::NaiveForecaster::State> {
    using S = core::NaiveForecaster::State;
    static constexpr auto record = json::record<S>("NaiveForecaster", field("fitted", &S::fitted));
};

template <>
struct Codec<core::SeasonalNaiveForecaster::State> {
    using S = core::SeasonalNaiveForecaster::State;
    static constexpr auto record = json::record<S>("SeasonalNaiveForecaster", field("season_length", &S::season_length),
                                                   field("fitted", &S::fitted));
};

// The models themselves: written as their state, read as a state and then checked.
template <>
struct Codec<core::NaiveForecaster> {
    static void write(Writer& writer, const core::NaiveForecaster& model) {
        RecordKind<core::NaiveForecaster::State>::write(writer, model.state());
    }
    static core::NaiveForecaster read(Reader& reader);
};

template <>
struct Codec<core::SeasonalNaiveForecaster> {
    static void write(Writer& writer, const core::SeasonalNaiveForecaster& model) {
        RecordKind<core::SeasonalNaiveForecaster::State>::write(writer, model.state());
    }
    static core::SeasonalNaiveForecaster read(Reader& reader);
};

}  // namespace ferrolinde::json

namespace ferrolinde::core {

// The state text: compact, no white space around it, no final line break.
std::string naive_state_to_json(const NaiveForecaster& model);
std::string seasonal_naive_state_to_json(const SeasonalNaiveForecaster& model);

// One state value, optionally followed by white space; anything else after it is refused
// ("trailing characters"). Every refusal is CoreError::Serialization carrying the reader's message
// and position.
NaiveForecaster naive_state_from_json(std::string_view text);
SeasonalNaiveForecaster seasonal_naive_state_from_json(std::string_view text);

}  // namespace ferrolinde::core
