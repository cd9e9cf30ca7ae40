/*
 * Wraps another forecaster so it fits on transformed targets and its forecasts are mapped back,
 * either by per-series standard scaling or by log1p. fit checks that no target is NaN, rewrites
 * the frame's rows through the transform and fits the inner model on them; predict asks the inner
 * model and passes each prediction, interval and detail through the matching inverse. metadata
 * reports the transform beside the inner model's own. The scaler's per-series mean and scale are
 * set only by fit and are what predict's inverses read.
 */
#include "core/forecasting/transforms/target_transform_forecasters.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core_error.hpp"

namespace ferrolinde::core {

namespace {

// Keeps the frame's frequency and metadata and replaces only its rows.
ForecastFrame frame_with_rows(const ForecastFrame& frame, std::vector<ForecastRow> rows) {
    return ForecastFrame::create(std::move(rows), frame.frequency(), frame.metadata());
}

// The inner forecast's three lists mapped through the inverses and assembled anew.
template <class Prediction, class Interval, class Detail>
ForecastResult map_inner_result(const ForecastResult& inner, Prediction&& prediction, Interval&& interval,
                                Detail&& detail) {
    // Each list is mapped element by element in its own order, so positions match the inner
    // result's lists.
    std::vector<ForecastPrediction> predictions;
    predictions.reserve(inner.predictions().size());
    for (const ForecastPrediction& one : inner.predictions()) predictions.push_back(prediction(one));
    std::vector<ForecastIntervalPrediction> intervals;
    intervals.reserve(inner.intervals().size());
    for (const ForecastIntervalPrediction& one : inner.intervals()) intervals.push_back(interval(one));
    std::vector<ForecastPredictionDetail> details;
    details.reserve(inner.details().size());
    for (const ForecastPredictionDetail& one : inner.details()) details.push_back(detail(one));
    return ForecastResult::with_details(std::move(predictions), std::move(intervals), std::move(details));
}

}  // namespace

// Only NaN counts as missing here; infinite targets pass this check.
void require_observed_targets(const ForecastFrame& frame, std::string_view model) {
    for (const ForecastRow& row : frame.rows()) {
        if (std::isnan(row.target)) {
            throw_invalid_input(fmt::format("{} requires observed finite targets; drop missing target rows or use a "
                                            "model that supports allow_missing_targets",
                                            model));
        }
    }
}

// Non-finite numbers are written as JSON null, since JSON has no NaN or infinity.
json::Value finite_or_null(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); }

LocalStandardScalerForecaster::LocalStandardScalerForecaster(std::unique_ptr<Forecaster> inner, std::string name,
                                                             double min_scale)
    : inner_(std::move(inner)), name_(std::move(name)), min_scale_(min_scale) {}

// The copy clones the inner model, so the two wrappers do not share it, and copies the fitted
// stats.
LocalStandardScalerForecaster::LocalStandardScalerForecaster(const LocalStandardScalerForecaster& other)
    : Forecaster(other),
      inner_(other.inner_->clone()),
      name_(other.name_),
      min_scale_(other.min_scale_),
      stats_(other.stats_) {}

// Per series: the mean and the population standard deviation (divided by n), floored at
// min_scale_; targets 2, 4, 6 give mean 4, deviation sqrt(8/3) ≈ 1.633, and 6 becomes about 1.225.
void LocalStandardScalerForecaster::fit(const ForecastFrame& frame) {
    require_observed_targets(frame, name_);
    LocalScaleStatsMap stats;
    std::vector<ForecastRow> rows;
    rows.reserve(frame.rows().size());
    for (const SeriesRows& series : frame.series()) {
        const double count = static_cast<double>(series.rows.size());
        double sum = 0.0;
        for (const ForecastRow& row : series.rows) sum += row.target;
        const double mean = sum / count;
        double squares = 0.0;
        for (const ForecastRow& row : series.rows) squares += (row.target - mean) * (row.target - mean);
        const double deviation = std::sqrt(squares / count);
        const double scale = deviation > min_scale_ ? deviation : min_scale_;
        // Infinite targets, or a NaN min_scale_ (the comparison is then false and the scale
        // becomes NaN), make the stats non-finite and refuse the frame.
        if (!std::isfinite(mean) || !std::isfinite(scale)) {
            throw_invalid_input("local standard scaler produced non-finite stats");
        }
        stats.emplace(std::string(series.series_id), LocalScaleStats{mean, scale});
        for (const ForecastRow& row : series.rows) {
            rows.push_back(ForecastRow::create(row.series_id, row.timestamp, (row.target - mean) / scale, row.covariates));
        }
    }
    // The inner model is fitted before stats_ is replaced, so if that fit throws the previous
    // stats remain.
    inner_->fit(frame_with_rows(frame, std::move(rows)));
    stats_ = std::move(stats);
}

ForecastResult LocalStandardScalerForecaster::predict(std::uint64_t horizon) const {
    const ForecastResult inner = inner_->predict(horizon);
    return map_inner_result(
        inner, [&](const ForecastPrediction& one) { return invert_scaled_prediction(stats_, name_, one); },
        [&](const ForecastIntervalPrediction& one) { return invert_scaled_interval(stats_, name_, one); },
        [&](const ForecastPredictionDetail& one) { return invert_scaled_detail(stats_, name_, one); });
}

// One entry per fitted series, keyed by series id, with series_count equal to the number of
// entries.
json::Value LocalStandardScalerForecaster::metadata() const {
    json::Value::Object stats;
    for (const auto& [series_id, one] : stats_) {
        json::Value::Object entry;
        entry.insert_or_assign("mean", finite_or_null(one.mean));
        entry.insert_or_assign("scale", finite_or_null(one.scale));
        stats.insert_or_assign(series_id, json::Value(std::move(entry)));
    }
    json::Value::Object transform;
    transform.insert_or_assign("transform", json::Value(kLocalStandardScalerTransform));
    transform.insert_or_assign("min_scale", finite_or_null(min_scale_));
    transform.insert_or_assign("series_count", json::Value(static_cast<std::uint64_t>(stats_.size())));
    transform.insert_or_assign("stats", json::Value(std::move(stats)));
    json::Value::Object object;
    object.insert_or_assign("model", json::Value(name_));
    object.insert_or_assign("target_transform", json::Value(std::move(transform)));
    object.insert_or_assign("inner", inner_->metadata());
    return json::Value(std::move(object));
}

Log1pTargetForecaster::Log1pTargetForecaster(std::unique_ptr<Forecaster> inner, std::string name)
    : inner_(std::move(inner)), name_(std::move(name)) {}

// There is no fitted state of its own, so the copy clones only the inner model and keeps the name.
Log1pTargetForecaster::Log1pTargetForecaster(const Log1pTargetForecaster& other)
    : Forecaster(other), inner_(other.inner_->clone()), name_(other.name_) {}

// The rows pass through log1p_transform_rows; metadata names the inverse
// expm1_clamped_nonnegative.
void Log1pTargetForecaster::fit(const ForecastFrame& frame) {
    require_observed_targets(frame, name_);
    inner_->fit(frame_with_rows(frame, log1p_transform_rows(frame.rows())));
}

ForecastResult Log1pTargetForecaster::predict(std::uint64_t horizon) const {
    const ForecastResult inner = inner_->predict(horizon);
    return map_inner_result(
        inner, [&](const ForecastPrediction& one) { return invert_log1p_prediction(name_, one); },
        [&](const ForecastIntervalPrediction& one) { return invert_log1p_interval(name_, one); },
        [&](const ForecastPredictionDetail& one) { return invert_log1p_detail(name_, one); });
}

json::Value Log1pTargetForecaster::metadata() const {
    json::Value::Object transform;
    transform.insert_or_assign("transform", json::Value(kLog1pTransform));
    transform.insert_or_assign("inverse", json::Value("expm1_clamped_nonnegative"));
    json::Value::Object object;
    object.insert_or_assign("model", json::Value(name_));
    object.insert_or_assign("target_transform", json::Value(std::move(transform)));
    object.insert_or_assign("inner", inner_->metadata());
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
