#pragma once

// The JSON forms of rolling-origin evaluation, written only (compact, keys in declaration order,
// non-finite numbers and absent values as null, timestamps in the standard "T" form):
//   ForecastFoldMetadata  {"origin_timestamp", "train_size", "validation_size",
//                          "train_timestamp_count", "validation_timestamp_count", "series_count"}
//   ForecastFold          {"fold_id", "train_indices", "validation_indices", "train_start",
//                          "train_end", "validation_start", "validation_end", "horizon", "step",
//                          "metadata"}
//   ForecastMetricSet     {"mae", "rmse", "normalized_rmse", "wape", "smape", "bias", "mase"}
//   BacktestFoldResult    {"fold", "metrics", "predictions"} (predictions as in the list form)
//   BacktestResult        {"folds", "metrics"}
//   CompetitionMetrics    {"smape", "mase", "smape_ratio_to_baseline", "mase_ratio_to_baseline", "owa"}

#include <string>

#include "core/forecasting/backtest_result.hpp"
#include "core/forecasting/json_kinds.hpp"
#include "core/forecasting/prediction_json.hpp"
#include "core/metrics/competition.hpp"
#include "json/json.hpp"

namespace ferrolinde::json {

template <>
struct Codec<core::ForecastFoldMetadata> {
    using M = core::ForecastFoldMetadata;
    static constexpr auto record = json::record<M>(
        "ForecastFoldMetadata", field<core::TimestampKind>("origin_timestamp", &M::origin_timestamp),
        field("train_size", &M::train_size), field("validation_size", &M::validation_size),
        field("train_timestamp_count", &M::train_timestamp_count),
        field("validation_timestamp_count", &M::validation_timestamp_count), field("series_count", &M::series_count));
};

template <>
struct Codec<core::ForecastFold> {
    using F = core::ForecastFold;
    static constexpr auto record = json::record<F>(
        "ForecastFold", field("fold_id", &F::fold_id), field("train_indices", &F::train_indices),
        field("validation_indices", &F::validation_indices), field<core::TimestampKind>("train_start", &F::train_start),
        field<core::TimestampKind>("train_end", &F::train_end),
        field<core::TimestampKind>("validation_start", &F::validation_start),
        field<core::TimestampKind>("validation_end", &F::validation_end), field("horizon", &F::horizon),
        field("step", &F::step), field("metadata", &F::metadata));
};

template <>
struct Codec<core::ForecastMetricSet> {
    using S = core::ForecastMetricSet;
    static constexpr auto record = json::record<S>(
        "ForecastMetricSet", field("mae", &S::mae), field("rmse", &S::rmse),
        field("normalized_rmse", &S::normalized_rmse), field("wape", &S::wape), field("smape", &S::smape),
        field("bias", &S::bias), field("mase", &S::mase));
};

template <>
struct Codec<core::BacktestFoldResult> {
    using R = core::BacktestFoldResult;
    static constexpr auto record = json::record<R>("BacktestFoldResult", field("fold", &R::fold),
                                                   field("metrics", &R::metrics), field("predictions", &R::predictions));
};

template <>
struct Codec<core::BacktestResult> {
    using R = core::BacktestResult;
    static constexpr auto record =
        json::record<R>("BacktestResult", field("folds", &R::folds), field("metrics", &R::metrics));
};

template <>
struct Codec<core::CompetitionMetrics> {
    using C = core::CompetitionMetrics;
    static constexpr auto record = json::record<C>(
        "CompetitionMetrics", field("smape", &C::smape), field("mase", &C::mase),
        field("smape_ratio_to_baseline", &C::smape_ratio_to_baseline),
        field("mase_ratio_to_baseline", &C::mase_ratio_to_baseline), field("owa", &C::owa));
};

}  // namespace ferrolinde::json

namespace ferrolinde::core {

std::string forecast_fold_metadata_json(const ForecastFoldMetadata& metadata);
std::string forecast_fold_json(const ForecastFold& fold);
std::string forecast_metric_set_json(const ForecastMetricSet& metrics);
std::string backtest_fold_result_json(const BacktestFoldResult& fold);
std::string backtest_result_json(const BacktestResult& result);
std::string competition_metrics_json(const CompetitionMetrics& metrics);

}  // namespace ferrolinde::core
