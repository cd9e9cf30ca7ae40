#pragma once

// The combination steps that the weighted ensemble of forecasters and the automatic forecaster
// take: the indexes that check that members forecast the same points, weighted interval bounds,
// the accumulation of combined means, the member columns handed to the accelerator, and the
// ensemble's own prediction rows. Each is a single pass and cannot fail.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/forecasting/prediction.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

// (series_id, timestamp, horizon): ordered by series id bytes, then timestamp, then horizon.
struct ForecastIndexKey {
    std::string series_id;
    ForecastTimestamp timestamp;
    std::uint64_t horizon = 0;

    friend bool operator==(const ForecastIndexKey&, const ForecastIndexKey&) = default;
    friend std::strong_ordering operator<=>(const ForecastIndexKey&, const ForecastIndexKey&) = default;
};

// (series_id, timestamp, horizon, level) of an interval.
struct IntervalIndexKey {
    std::string series_id;
    ForecastTimestamp timestamp;
    std::uint64_t horizon = 0;
    double level = 0.0;

    friend bool operator==(const IntervalIndexKey&, const IntervalIndexKey&) = default;
};

struct WeightedBounds {
    IntervalIndexKey key;
    double lower = 0.0;  // lower × member weight
    double upper = 0.0;  // upper × member weight
};

using CombinedValues = std::map<ForecastIndexKey, double>;

// The keys of a member's point predictions, in the order of its result.
std::vector<ForecastIndexKey> member_forecast_index(std::span<const ForecastPrediction> predictions);

// The keys of a member's intervals, in the order of its result.
std::vector<IntervalIndexKey> member_interval_index(std::span<const ForecastIntervalPrediction> intervals);

std::vector<WeightedBounds> weighted_member_bounds(std::span<const ForecastIntervalPrediction> intervals,
                                                   double weight);

// Puts `value` under `key`; returns the value it replaced, if any.
std::optional<double> accumulate_combined_value(CombinedValues& combined, const ForecastIndexKey& key, double value);

// The transpose of the members' 32-bit mean columns (all of one length R): R rows holding every
// member's mean at that position, members in order.
std::vector<std::vector<float>> member_columns_for_accelerator(std::span<const std::vector<float>> member_columns);

// One prediction per key in key order, with the ensemble's model name and the combined mean.
std::vector<ForecastPrediction> ensemble_point_predictions(const CombinedValues& combined, std::string_view model);

// One detail per key in key order: the members' contribution objects under
// {"aggregation": "weighted_member_contributions", "members": [...]}, and the interval
// aggregation named in the metadata.
std::vector<ForecastPredictionDetail> ensemble_prediction_details(
    const std::map<ForecastIndexKey, std::vector<json::Value>>& contributions, std::string_view model);

// The automatic forecaster's rows: model "ferrolinde_auto_forecast"; with `non_negative` a mean
// below zero (or NaN) becomes 0.
std::vector<ForecastPrediction> auto_forecast_point_predictions(const CombinedValues& combined, bool non_negative);

}  // namespace ferrolinde::core
