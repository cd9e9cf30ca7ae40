#pragma once

// `ForecastResult`: the output of every forecaster. Built only by the three assembly operations,
// which check the rows, put them in canonical order (series id in bytes, timestamp, horizon,
// model; intervals then by level) and refuse duplicates and rows without a matching prediction,
// so every result holds: at least one prediction; horizons from 1; finite means; unique
// prediction keys; intervals with a level in (0, 1), finite bounds, lower <= upper, a matching
// prediction and no two levels of one key closer than 1e-12; details with finite optional numbers,
// a non-negative kriging variance, a matching prediction and unique keys. A result never changes.
//
// The records table and the two JSON forms a result is read from are in result_records.cpp and
// result_list_form.cpp.

#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/prediction.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

// The three lists of a result, as stored and as read from the list form. Holding them promises
// nothing; only a `ForecastResult` is validated.
struct ForecastResultParts {
    std::vector<ForecastPrediction> predictions;
    std::vector<ForecastIntervalPrediction> intervals;
    std::vector<ForecastPredictionDetail> details;

    friend bool operator==(const ForecastResultParts&, const ForecastResultParts&) = default;
};

class ForecastResult {
public:
    // Empty list, then per prediction in input order a zero horizon or a non-finite mean, then
    // (after sorting) duplicate keys; intervals and details empty.
    static ForecastResult from_predictions(std::vector<ForecastPrediction> predictions);
    // from_predictions, then per interval in input order: zero horizon, level outside (0, 1),
    // non-finite bounds, lower above upper, no matching prediction; then (after sorting) two
    // levels of one key closer than 1e-12.
    static ForecastResult with_intervals(std::vector<ForecastPrediction> predictions,
                                         std::vector<ForecastIntervalPrediction> intervals);
    // with_intervals, then per detail in input order: zero horizon, non-finite base_mean,
    // spatial_correction, kriging_variance, a negative kriging_variance, no matching prediction;
    // then (after sorting) duplicate keys.
    static ForecastResult with_details(std::vector<ForecastPrediction> predictions,
                                       std::vector<ForecastIntervalPrediction> intervals,
                                       std::vector<ForecastPredictionDetail> details);

    const std::vector<ForecastPrediction>& predictions() const noexcept { return parts_.predictions; }
    const std::vector<ForecastIntervalPrediction>& intervals() const noexcept { return parts_.intervals; }
    const std::vector<ForecastPredictionDetail>& details() const noexcept { return parts_.details; }
    const ForecastResultParts& parts() const noexcept { return parts_; }
    // The lists, for wrappers that map them into a new result.
    ForecastResultParts into_parts() && { return std::move(parts_); }

    // --- The records table ---------------------------------------------------------------
    // "series_id", "timestamp", "horizon", "model", "prediction", a "prediction_lower_{}" /
    // "prediction_upper_{}" pair per distinct interval level (ascending, levels closer than
    // 1e-12 counted once, labelled by interval_level_label), then the six detail columns when the
    // result has a detail.
    std::vector<std::string> columns() const;
    // {"columns": [...], "records": [one object per prediction]} as a generic value.
    json::Value to_records() const;
    // to_records written with a two-space indent (keys in byte order, forecast float texts).
    std::string to_records_json() const;
    // Reads a records table, or (when the text is not an object whose "records" is an array) the
    // list form, which is then re-validated by with_details. Text that is not JSON and failures
    // of the list form are CoreError::Serialization; everything else CoreError::InvalidInput.
    static ForecastResult from_records_json(std::string_view text);
    // The three lists of the list form, unchecked and in input order; a refusal is a positionless
    // json::JsonError.
    static ForecastResultParts from_list_form(const json::Value& value);

    friend bool operator==(const ForecastResult&, const ForecastResult&) = default;

private:
    explicit ForecastResult(ForecastResultParts parts) : parts_(std::move(parts)) {}

    ForecastResultParts parts_;
};

// The per-series lists of a forecast joined series after series.
std::vector<ForecastPrediction> collect_forecast_predictions(std::vector<std::vector<ForecastPrediction>> per_series);

// The column label of an interval level: "p80" for a whole percentage (within 1e-9), else the
// level with six decimals, trailing zeros and point removed, '.' as '_' ("0_975").
std::string interval_level_label(double level);

// A record's member `key` as a finite number: "forecast JSON missing {}" when the record is not an
// object, lacks the key or holds no number there, "forecast JSON {} must be finite" otherwise.
double read_finite_json_number(const json::Value& record, std::string_view key);

// A detail as a JSON object: series_id, timestamp, horizon, model, then the optional numbers that
// are present, selected_neighbors when not empty, component_decomposition and metadata when present.
json::Value forecast_detail_json(const ForecastPredictionDetail& detail);

// A detail keyed by series id, timestamp and horizon, with its JSON object (the ensembles' lookup).
struct ForecastDetailJsonEntry {
    std::string series_id;
    ForecastTimestamp timestamp;
    std::uint64_t horizon = 0;
    json::Value detail;
};
ForecastDetailJsonEntry forecast_detail_json_entry(const ForecastPredictionDetail& detail);

}  // namespace ferrolinde::core
