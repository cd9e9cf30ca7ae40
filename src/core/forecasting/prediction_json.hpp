#pragma once

// The JSON records of forecast rows and of a result's three lists (the "list form"): a prediction
// {"series_id", "timestamp", "horizon", "model", "mean"}, an interval with "level", "lower",
// "upper" after the key, a detail with "base_mean", "spatial_correction", "kriging_variance"
// (absent or null: none), "selected_neighbors" (absent: empty), "component_decomposition" and
// "metadata" (absent or null: none); a result {"predictions", "intervals", "details"}, only
// "predictions" required. Every record is also read from an array of its fields in order, where
// trailing optional fields may be left out. Timestamps use the strict standard form, horizons
// must be non-negative integers without fraction or exponent.

#include "core/forecasting/json_kinds.hpp"
#include "core/forecasting/prediction.hpp"
#include "core/forecasting/result.hpp"
#include "json/json.hpp"

namespace ferrolinde::json {

template <>
struct Codec<core::ForecastPrediction> {
    using P = core::ForecastPrediction;
    static constexpr auto record = json::record<P>(
        "ForecastPrediction", field("series_id", &P::series_id), field<core::TimestampKind>("timestamp", &P::timestamp),
        field<U64>("horizon", &P::horizon), field("model", &P::model), field("mean", &P::mean));
};

template <>
struct Codec<core::ForecastIntervalPrediction> {
    using I = core::ForecastIntervalPrediction;
    static constexpr auto record = json::record<I>(
        "ForecastIntervalPrediction", field("series_id", &I::series_id),
        field<core::TimestampKind>("timestamp", &I::timestamp), field<U64>("horizon", &I::horizon),
        field("model", &I::model), field("level", &I::level), field("lower", &I::lower), field("upper", &I::upper));
};

template <>
struct Codec<core::ForecastPredictionDetail> {
    using D = core::ForecastPredictionDetail;
    static constexpr auto record = json::record<D>(
        "ForecastPredictionDetail", field("series_id", &D::series_id),
        field<core::TimestampKind>("timestamp", &D::timestamp), field<U64>("horizon", &D::horizon),
        field("model", &D::model), field("base_mean", &D::base_mean).defaulted(),
        field("spatial_correction", &D::spatial_correction).defaulted(),
        field("kriging_variance", &D::kriging_variance).defaulted(),
        field("selected_neighbors", &D::selected_neighbors).defaulted(),
        field("component_decomposition", &D::component_decomposition).defaulted(),
        field("metadata", &D::metadata).defaulted());
};

template <>
struct Codec<core::ForecastResultParts> {
    using R = core::ForecastResultParts;
    static constexpr auto record =
        json::record<R>("ForecastResult", field("predictions", &R::predictions),
                        field("intervals", &R::intervals).defaulted(), field("details", &R::details).defaulted());
};

}  // namespace ferrolinde::json
