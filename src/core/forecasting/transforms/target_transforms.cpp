/*
 * Maps targets into the two transformed scales and maps an inner model's records back out. Each
 * inverse first copies the inner record through relabelled, which keeps every field but the model
 * name, then rewrites only the numeric fields its transform changes. The scaler inverses look up
 * the series' stats by the record's series id, while the log1p inverses need no state. Detail
 * records also get their component decomposition wrapped by target_transform_detail_metadata and
 * their metadata replaced by a description naming the transform and the inner model.
 */
#include "core/forecasting/transforms/target_transforms.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/timestamp.hpp"

namespace ferrolinde::core {

namespace {

// Looks up by string_view without building a string, which the map's transparent comparator
// allows; a series with no stats fails here instead of being returned on the transformed scale.
const LocalScaleStats& stats_for(const LocalScaleStatsMap& stats, std::string_view series_id) {
    const auto found = stats.find(series_id);
    if (found == stats.end()) throw_invalid_input(fmt::format("missing local scale stats for series {}", series_id));
    return found->second;
}

// max(value, 0) with NaN mapped to 0 (fmax returns the other operand for a NaN).
double clamp_nonnegative(double value) { return std::fmax(value, 0.0); }

// An absent inner metadata becomes an explicit JSON null, so the "inner_metadata" key is present
// in every wrapped detail.
json::Value optional_json(const std::optional<json::Value>& value) { return value ? *value : json::Value(nullptr); }

// Copies the whole record, so series id, timestamp and horizon survive and only the model becomes
// the wrapper's name; that is what lets the record kinds of one forecast match by key.
template <class Row>
Row relabelled(const Row& inner, std::string_view model) {
    Row out = inner;
    out.model = std::string(model);
    return out;
}

}  // namespace

std::vector<ForecastRow> log1p_transform_rows(std::span<const ForecastRow> rows) {
    std::vector<ForecastRow> out;
    out.reserve(rows.size());
    for (const ForecastRow& row : rows) {
        // NaN fails the comparison and -0.0 is not below 0.0, so both pass; a target of 9 becomes
        // log1p(9) = ln 10 ≈ 2.303, which expm1 turns back into 9.
        if (row.target < 0.0) throw_invalid_input("log1p target transform requires nonnegative targets");
        out.push_back(ForecastRow::create(row.series_id, row.timestamp, std::log1p(row.target), row.covariates));
    }
    return out;
}

ForecastPrediction invert_scaled_prediction(const LocalScaleStatsMap& stats, std::string_view model,
                                            const ForecastPrediction& inner) {
    const LocalScaleStats& one = stats_for(stats, inner.series_id);
    ForecastPrediction out = relabelled(inner, model);
    // Undoes (y - mu) / s: with mu = 10 and s = 2, an inner mean of 1.5 returns 13.
    out.mean = inner.mean * one.scale + one.mean;
    return out;
}

ForecastIntervalPrediction invert_scaled_interval(const LocalScaleStatsMap& stats, std::string_view model,
                                                  const ForecastIntervalPrediction& inner) {
    const LocalScaleStats& one = stats_for(stats, inner.series_id);
    ForecastIntervalPrediction out = relabelled(inner, model);
    // Both bounds use the same affine map, so with mu = 10 and s = 2 the interval [-1, 1] becomes
    // [8, 12].
    out.lower = one.mean + one.scale * inner.lower;
    out.upper = one.mean + one.scale * inner.upper;
    return out;
}

ForecastPredictionDetail invert_scaled_detail(const LocalScaleStatsMap& stats, std::string_view model,
                                              const ForecastPredictionDetail& inner) {
    const LocalScaleStats& one = stats_for(stats, inner.series_id);
    ForecastPredictionDetail out = relabelled(inner, model);
    if (inner.base_mean) out.base_mean = *inner.base_mean * one.scale + one.mean;
    // A correction is a difference of two scaled values, so the mean cancels and only s applies.
    if (inner.spatial_correction) out.spatial_correction = *inner.spatial_correction * one.scale;
    // A variance grows with the square of the factor: s = 2 turns 0.5 into 2.
    if (inner.kriging_variance) out.kriging_variance = *inner.kriging_variance * one.scale * one.scale;
    out.component_decomposition = target_transform_detail_metadata(inner.component_decomposition,
                                                                    kLocalStandardScalerTransform);
    // Replaces the inner metadata rather than merging into it, keeping the inner object intact
    // under "inner_metadata".
    json::Value::Object metadata;
    metadata.insert_or_assign("target_transform", json::Value(kLocalStandardScalerTransform));
    metadata.insert_or_assign("inner_model", json::Value(inner.model));
    metadata.insert_or_assign("inner_metadata", optional_json(inner.metadata));
    out.metadata = json::Value(std::move(metadata));
    return out;
}

ForecastPrediction invert_log1p_prediction(std::string_view model, const ForecastPrediction& inner) {
    ForecastPrediction out = relabelled(inner, model);
    // expm1 inverts log1p; an inner mean of -0.5 gives about -0.39, which the clamp raises to 0.
    out.mean = clamp_nonnegative(std::expm1(inner.mean));
    return out;
}

ForecastIntervalPrediction invert_log1p_interval(std::string_view model, const ForecastIntervalPrediction& inner) {
    ForecastIntervalPrediction out = relabelled(inner, model);
    out.lower = clamp_nonnegative(std::expm1(inner.lower));
    out.upper = clamp_nonnegative(std::expm1(inner.upper));
    return out;
}

ForecastPredictionDetail invert_log1p_detail(std::string_view model, const ForecastPredictionDetail& inner) {
    ForecastPredictionDetail out = relabelled(inner, model);
    // Clearing first means the kriging variance, which this inverse does not map, never reaches
    // the output while still on the transformed scale.
    out.base_mean.reset();
    out.spatial_correction.reset();
    out.kriging_variance.reset();
    if (inner.base_mean) {
        const double base = clamp_nonnegative(std::expm1(*inner.base_mean));
        out.base_mean = base;
        if (inner.spatial_correction) {
            // The correction is the inverse of the full inner sum minus the inverse of the base,
            // so B plus the correction recovers that sum: with b = ln 10 and c = ln 2, B is 9,
            // expm1(ln 20) is 19 and the correction is 10.
            out.spatial_correction = clamp_nonnegative(std::expm1(*inner.spatial_correction + *inner.base_mean)) - base;
        }
    } else if (inner.spatial_correction) {
        // A correction alone has no base on the original scale to be measured from, so it is
        // refused rather than dropped.
        throw_invalid_input(fmt::format("cannot invert log1p spatial correction without base_mean for series {} at {}",
                                        inner.series_id, timestamp_message_text(inner.timestamp)));
    }
    out.component_decomposition = target_transform_detail_metadata(inner.component_decomposition, kLog1pTransform);
    json::Value::Object metadata;
    metadata.insert_or_assign("target_transform", json::Value(kLog1pTransform));
    metadata.insert_or_assign("inner_model", json::Value(inner.model));
    // Kept as the inner model reported it, still on the transformed scale, or null when absent.
    metadata.insert_or_assign("inner_kriging_variance",
                              inner.kriging_variance ? json::Value(*inner.kriging_variance) : json::Value(nullptr));
    metadata.insert_or_assign("inner_metadata", optional_json(inner.metadata));
    out.metadata = json::Value(std::move(metadata));
    return out;
}

std::optional<json::Value> target_transform_detail_metadata(const std::optional<json::Value>& component,
                                                            std::string_view transform) {
    // Only the value is kept as reported; the "scale" entry marks it as still on the transformed
    // scale, not the original one.
    if (!component) return std::nullopt;
    json::Value::Object object;
    object.insert_or_assign("scale", json::Value("inner_transformed_target"));
    object.insert_or_assign("target_transform", json::Value(transform));
    object.insert_or_assign("value", *component);
    return json::Value(std::move(object));
}

std::set<OwnedPredictionKey> prediction_key_set(std::span<const ForecastPrediction> predictions) {
    std::set<OwnedPredictionKey> keys;
    // Predictions sharing a key collapse to one entry, so the set may be smaller than the input.
    for (const ForecastPrediction& prediction : predictions) keys.insert(OwnedPredictionKey(prediction_key(prediction)));
    return keys;
}

}  // namespace ferrolinde::core
