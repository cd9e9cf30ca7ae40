#pragma once

// Forecast accuracy: point predictions scored against what was observed, the weighted RMSSE of a
// list of series and the mean of a backtest's per-fold metric sets. Every operation is a pure
// function; failures are CoreError::InvalidInput, checked in a fixed order, first failure only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/forecasting/result.hpp"
#include "core/forecasting/timestamp.hpp"

namespace ferrolinde::core {

struct ForecastMetricSet {
    double mae = 0.0;
    double rmse = 0.0;
    double normalized_rmse = 0.0;  // rmse / mean absolute actual
    double wape = 0.0;
    double smape = 0.0;  // a fraction, not a percentage
    double bias = 0.0;   // mean of forecast - actual
    std::optional<double> mase;

    friend bool operator==(const ForecastMetricSet&, const ForecastMetricSet&) = default;
};

// One observed value. Actuals are matched to predictions by (series id, timestamp, horizon); for
// training actuals (the MASE history) the horizon is ignored.
struct ForecastActual {
    std::string series_id;
    ForecastTimestamp timestamp;
    std::uint64_t horizon = 0;
    double actual = 0.0;

    friend bool operator==(const ForecastActual&, const ForecastActual&) = default;
};

// Pairs the result's point predictions with the actuals (the model is not part of the key), refuses
// duplicates on either side and unpaired rows, and computes the metric set over the pairs. With a
// seasonality the MASE scale is pooled over every series of the training actuals (each series
// ordered by timestamp), the series added in ascending id order.
ForecastMetricSet match_forecasts_to_actuals(const ForecastResult& forecast, std::span<const ForecastActual> actuals,
                                             std::span<const ForecastActual> training_actuals,
                                             std::optional<std::uint64_t> mase_seasonality);

// The mean of each figure over the folds, in fold order; mase over the folds that have one (absent
// when none has). Nothing for no folds.
std::optional<ForecastMetricSet> mean_fold_metrics(std::span<const ForecastMetricSet> folds);

struct WrmsseSeries {
    std::string series_id;
    std::vector<double> train;     // the training history, in time order
    std::vector<double> actual;    // one per forecast step
    std::vector<double> forecast;  // one per forecast step
    double weight = 0.0;
};

struct WrmsseSeriesScore {
    std::string series_id;
    double weight = 0.0;
    double normalized_weight = 0.0;
    double scale = 0.0;
    double rmsse = 0.0;
    double contribution = 0.0;  // normalized_weight * rmsse

    friend bool operator==(const WrmsseSeriesScore&, const WrmsseSeriesScore&) = default;
};

struct WrmsseResult {
    std::vector<WrmsseSeriesScore> series;  // input order
    double wrmsse = 0.0;                    // the contributions added in input order
};

// Validates every series completely (in input order) before any score is computed; the RMSSE scale
// is `rmsse_scale` of the training history, whose errors pass unchanged.
WrmsseResult weighted_rmsse(std::span<const WrmsseSeries> series, std::uint64_t seasonal_period);

}  // namespace ferrolinde::core
