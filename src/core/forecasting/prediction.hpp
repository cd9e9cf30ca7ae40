#pragma once

// The rows of a forecast: point predictions, intervals and details, each identified by its
// prediction key (series id, timestamp, horizon, model). Keys are compared as structured values,
// never as joined texts, so no id can make two keys collide; `prediction_key_text` joins them with
// U+001F only for the places that print or hand out such a text.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/timestamp.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

struct ForecastPrediction {
    std::string series_id;
    ForecastTimestamp timestamp;
    std::uint64_t horizon = 0;  // steps ahead of the origin, from 1
    std::string model;
    double mean = 0.0;

    friend bool operator==(const ForecastPrediction&, const ForecastPrediction&) = default;
};

struct ForecastIntervalPrediction {
    std::string series_id;
    ForecastTimestamp timestamp;
    std::uint64_t horizon = 0;
    std::string model;
    double level = 0.0;  // nominal coverage, strictly between 0 and 1
    double lower = 0.0;
    double upper = 0.0;

    friend bool operator==(const ForecastIntervalPrediction&, const ForecastIntervalPrediction&) = default;
};

struct ForecastPredictionDetail {
    std::string series_id;
    ForecastTimestamp timestamp;
    std::uint64_t horizon = 0;
    std::string model;
    std::optional<double> base_mean;
    std::optional<double> spatial_correction;
    std::optional<double> kriging_variance;
    std::vector<std::string> selected_neighbors;
    std::optional<json::Value> component_decomposition;
    std::optional<json::Value> metadata;

    friend bool operator==(const ForecastPredictionDetail&, const ForecastPredictionDetail&) = default;
};

// A prediction key viewing the fields of a row; valid while the row lives. Ordered canonically:
// series id (bytes), timestamp, horizon, model (bytes).
struct PredictionKey {
    std::string_view series_id;
    ForecastTimestamp timestamp;
    std::uint64_t horizon = 0;
    std::string_view model;

    friend bool operator==(const PredictionKey&, const PredictionKey&) = default;
    friend std::strong_ordering operator<=>(const PredictionKey& a, const PredictionKey& b) {
        if (auto order = a.series_id.compare(b.series_id); order != 0) return order <=> 0;
        if (auto order = a.timestamp <=> b.timestamp; order != 0) return order;
        if (auto order = a.horizon <=> b.horizon; order != 0) return order;
        return a.model.compare(b.model) <=> 0;
    }
};

// The same key owning its texts, for maps that outlive the rows.
struct OwnedPredictionKey {
    std::string series_id;
    ForecastTimestamp timestamp;
    std::uint64_t horizon = 0;
    std::string model;

    OwnedPredictionKey() = default;
    explicit OwnedPredictionKey(const PredictionKey& key)
        : series_id(key.series_id), timestamp(key.timestamp), horizon(key.horizon), model(key.model) {}
    PredictionKey view() const { return PredictionKey{series_id, timestamp, horizon, model}; }

    friend bool operator==(const OwnedPredictionKey&, const OwnedPredictionKey&) = default;
    friend std::strong_ordering operator<=>(const OwnedPredictionKey& a, const OwnedPredictionKey& b) {
        return a.view() <=> b.view();
    }
};

template <class Row>
PredictionKey prediction_key(const Row& row) {
    return PredictionKey{row.series_id, row.timestamp, row.horizon, row.model};
}

// Series id, U+001F, format_forecast_timestamp, U+001F, horizon, U+001F, model.
std::string prediction_key_text(const PredictionKey& key);

// "series {}, timestamp {}, horizon {}, model {}" as the assembly messages name a key (timestamp
// in the message form).
std::string prediction_key_message(const PredictionKey& key);

// The (series, timestamp text, horizon) key on which records kept as JSON are joined with native
// predictions. Both builders produce the same key for the same point.
struct RecordKey {
    std::string series_id;
    std::string timestamp;
    std::uint64_t horizon = 0;

    friend bool operator==(const RecordKey&, const RecordKey&) = default;
    friend std::strong_ordering operator<=>(const RecordKey&, const RecordKey&) = default;
};

// The timestamp written "%Y-%m-%dT%H:%M:%S" (no fraction).
RecordKey prediction_record_key(std::string_view series_id, ForecastTimestamp timestamp, std::uint64_t horizon);

// From the members "series_id" and "timestamp" (strings, the timestamp used unchanged) and
// "horizon" (a non-negative integer); a missing member or one of another type gives the empty text
// or 0.
RecordKey json_record_key(const json::Value& record);

// The key joined with U+001F ("store_7\x1f2024-03-01T00:00:00\x1f3"), for messages.
std::string record_key_text(const RecordKey& key);

}  // namespace ferrolinde::core
