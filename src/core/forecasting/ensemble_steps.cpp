/*
 * Builds the pieces that ensemble combination works from: member key indexes, weighted interval
 * bounds, a map of combined means, the accelerator's row-major input and the output rows. Each
 * function is one loop over its input. Point rows and details are emitted in map key order (series
 * id, then timestamp, then horizon), whatever order the members listed them in.
 */
#include "core/forecasting/ensemble_steps.hpp"

#include <cmath>

#include "base/error.hpp"

namespace ferrolinde::core {

// Keys keep the result's order and any duplicates, so two members' vectors compare equal only when
// both list the same points in the same order.
std::vector<ForecastIndexKey> member_forecast_index(std::span<const ForecastPrediction> predictions) {
    std::vector<ForecastIndexKey> keys;
    keys.reserve(predictions.size());
    for (const ForecastPrediction& prediction : predictions) {
        keys.push_back(ForecastIndexKey{prediction.series_id, prediction.timestamp, prediction.horizon});
    }
    return keys;
}

// IntervalIndexKey defines equality but no ordering, so these keys are compared pairwise rather
// than stored in a map. A NaN level never compares equal, even to itself.
std::vector<IntervalIndexKey> member_interval_index(std::span<const ForecastIntervalPrediction> intervals) {
    std::vector<IntervalIndexKey> keys;
    keys.reserve(intervals.size());
    for (const ForecastIntervalPrediction& interval : intervals) {
        keys.push_back(IntervalIndexKey{interval.series_id, interval.timestamp, interval.horizon, interval.level});
    }
    return keys;
}

// Each entry carries the same key that member_interval_index builds, so entry i lines up with
// index entry i. For example lower 10 and upper 20 at weight 0.25 give 2.5 and 5.0, and the caller
// sums these across members.
std::vector<WeightedBounds> weighted_member_bounds(std::span<const ForecastIntervalPrediction> intervals,
                                                   double weight) {
    std::vector<WeightedBounds> bounds;
    bounds.reserve(intervals.size());
    for (const ForecastIntervalPrediction& interval : intervals) {
        bounds.push_back(WeightedBounds{
            IntervalIndexKey{interval.series_id, interval.timestamp, interval.horizon, interval.level},
            interval.lower * weight, interval.upper * weight});
    }
    return bounds;
}

// try_emplace writes only to an absent key. On a present key the value is overwritten, not added:
// storing 3.0 and then 5.0 leaves 5.0 and returns 3.0, so a returned value tells the caller the
// key was already there.
std::optional<double> accumulate_combined_value(CombinedValues& combined, const ForecastIndexKey& key, double value) {
    const auto [entry, inserted] = combined.try_emplace(key, value);
    if (inserted) return std::nullopt;
    const double replaced = entry->second;
    entry->second = value;
    return replaced;
}

// An empty span gives no rows. Otherwise the row count comes from the first column, and FL_ENSURE
// checks every column against it. For example columns [a,b,c] and [d,e,f] become the rows [a,d],
// [b,e] and [c,f].
std::vector<std::vector<float>> member_columns_for_accelerator(std::span<const std::vector<float>> member_columns) {
    if (member_columns.empty()) return {};
    const std::size_t rows = member_columns.front().size();
    std::vector<std::vector<float>> transposed(rows, std::vector<float>(member_columns.size()));
    for (std::size_t member = 0; member < member_columns.size(); ++member) {
        FL_ENSURE(member_columns[member].size() == rows, "ensemble member columns must have equal length");
        for (std::size_t row = 0; row < rows; ++row) transposed[row][member] = member_columns[member][row];
    }
    return transposed;
}

std::vector<ForecastPrediction> ensemble_point_predictions(const CombinedValues& combined, std::string_view model) {
    std::vector<ForecastPrediction> predictions;
    predictions.reserve(combined.size());
    for (const auto& [key, mean] : combined) {
        predictions.push_back(ForecastPrediction{key.series_id, key.timestamp, key.horizon, std::string(model), mean});
    }
    return predictions;
}

// Each key's member contribution objects are copied into the "members" array in the order the
// caller appended them.
std::vector<ForecastPredictionDetail> ensemble_prediction_details(
    const std::map<ForecastIndexKey, std::vector<json::Value>>& contributions, std::string_view model) {
    std::vector<ForecastPredictionDetail> details;
    details.reserve(contributions.size());
    for (const auto& [key, members] : contributions) {
        json::Value::Object decomposition;
        decomposition.emplace("aggregation", "weighted_member_contributions");
        decomposition.emplace("members", json::Value::Array(members));
        json::Value::Object metadata;
        metadata.emplace("interval_aggregation", "weighted_quantile_average");
        ForecastPredictionDetail detail;
        detail.series_id = key.series_id;
        detail.timestamp = key.timestamp;
        detail.horizon = key.horizon;
        detail.model = std::string(model);
        detail.component_decomposition = json::Value(std::move(decomposition));
        detail.metadata = json::Value(std::move(metadata));
        details.push_back(std::move(detail));
    }
    return details;
}

std::vector<ForecastPrediction> auto_forecast_point_predictions(const CombinedValues& combined, bool non_negative) {
    std::vector<ForecastPrediction> predictions;
    predictions.reserve(combined.size());
    for (const auto& [key, mean] : combined) {
        double value = mean;
        // The test mean > 0.0 is false for NaN and for -0.0, so both become 0.0, as does -1.5;
        // positive means pass through unchanged.
        if (non_negative) value = mean > 0.0 ? mean : 0.0;
        predictions.push_back(ForecastPrediction{key.series_id, key.timestamp, key.horizon, "ferrolinde_auto_forecast", value});
    }
    return predictions;
}

}  // namespace ferrolinde::core
