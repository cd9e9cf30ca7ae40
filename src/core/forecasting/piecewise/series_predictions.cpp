/*
 * Turns a fitted state and per-series future timestamps into a ForecastResult. Each series is
 * predicted through its own PiecewisePointEvaluator, with its points numbered as steps 1, 2, … in
 * list order. The per-series item lists are then flattened in series order into prediction rows
 * and interval rows. Horizon timestamps start from each series' anchor, which is a stored anchor
 * if one exists and the last training timestamp otherwise, and their range is checked before the
 * lists are built.
 */
#include "core/forecasting/piecewise/series_predictions.hpp"

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/piecewise/draws.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"
#include "core/forecasting/piecewise/uncertainty.hpp"
#include "core/forecasting/step_predictions.hpp"

namespace ferrolinde::core {

// The step is the position in the list plus 1, whatever the timestamp's distance from the anchor.
// Timestamps 2 and 5 periods ahead still get steps 1 and 2, and those steps choose the trend
// multiplier, the shock and the bounds.
std::vector<PiecewisePredictionItem> piecewise_series_predictions(std::span<const ForecastTimestamp> timestamps,
                                                                  const FittedPiecewiseLinearSeasonalSeries& fitted,
                                                                  std::string_view series_id,
                                                                  const PiecewiseLinearSeasonalConfig& config,
                                                                  bool intervals_wanted, double residual_rms) {
    std::vector<PiecewisePredictionItem> items;
    if (timestamps.empty()) return items;
    items.reserve(timestamps.size());
    // One evaluator serves every point. point_forecast must follow evaluate_future, because it
    // reads the row that call left in the buffer.
    PiecewisePointEvaluator evaluator(config, fitted, series_id);
    // One seed per series is passed, together with the step, to every point's uncertainty.
    const std::uint64_t seed = piecewise_series_seed(series_id);
    for (std::size_t index = 0; index < timestamps.size(); ++index) {
        base::check_interrupt();
        const std::uint64_t step = index + 1;
        const ForecastTimestamp timestamp = timestamps[index];
        const double t = elapsed_days(fitted.start_timestamp, timestamp);
        const GrowthBounds bounds = future_growth_bounds(series_id, step, config);
        const PiecewisePointEvaluation point = evaluator.evaluate_future(timestamp, step, t, bounds);
        const PiecewisePointForecast forecast = evaluator.point_forecast(point, bounds);
        PiecewisePredictionItem item{
            ForecastPrediction{std::string(series_id), timestamp, step, std::string(kPiecewiseModelKey), forecast.mean}, {}};
        // Without configured levels, item.intervals stays empty.
        if (intervals_wanted) {
            PiecewisePointUncertainty uncertainty =
                piecewise_point_uncertainty(config, fitted, seed, step, t, forecast, bounds, residual_rms);
            item.intervals = piecewise_interval_rows(config, item.prediction, uncertainty);
        }
        items.push_back(std::move(item));
    }
    return items;
}

ForecastTimestamp piecewise_anchor_timestamp(const FittedPiecewiseLinearSeasonalState& state, std::string_view series_id,
                                             const FittedPiecewiseLinearSeasonalSeries& fitted) {
    const auto anchor = state.anchor_timestamp_by_series.find(series_id);
    return anchor != state.anchor_timestamp_by_series.end() ? anchor->second : fitted.last_timestamp;
}

std::vector<PiecewisePredictionItem> predict_piecewise_series(const PiecewiseLinearSeasonalConfig& config,
                                                              const PiecewiseTimestampsBySeries& timestamps,
                                                              std::string_view series_id,
                                                              const FittedPiecewiseLinearSeasonalSeries& fitted) {
    // Both predict paths supply a list for every fitted series, so this throw guards other
    // callers.
    const auto found = timestamps.find(series_id);
    if (found == timestamps.end()) {
        throw_invalid_input(fmt::format("missing prediction timestamps for series {}", series_id));
    }
    const bool intervals_wanted = !config.interval_levels.empty();
    // The residual RMS is computed once per series and only when intervals are wanted.
    const double residual_rms = intervals_wanted ? piecewise_residual_rms(fitted.residuals) : 0.0;
    return piecewise_series_predictions(found->second, fitted, series_id, config, intervals_wanted, residual_rms);
}

void check_piecewise_future_steps(const FittedPiecewiseLinearSeasonalState& state, std::uint64_t horizon,
                                  std::size_t record_bytes) {
    // Timestamps only move forward, so the last step is out of range exactly when some step is.
    const ForecastFrequency frequency = state.frame.frequency();
    for (const auto& [series_id, fitted] : state.series) {
        advance_forecast_timestamp(piecewise_anchor_timestamp(state, series_id, fitted), frequency, horizon);
    }
    // Passes the series count, the horizon and the per-step record size to forecast_row_count,
    // whose errors pass through.
    forecast_row_count(state.series.size(), horizon, record_bytes);
}

std::vector<std::pair<std::string, std::vector<ForecastTimestamp>>> piecewise_horizon_timestamps(
    const FittedPiecewiseLinearSeasonalState& state, std::uint64_t horizon) {
    const ForecastFrequency frequency = state.frame.frequency();
    std::vector<std::pair<std::string, std::vector<ForecastTimestamp>>> timestamps;
    timestamps.reserve(state.series.size());
    for (const auto& [series_id, fitted] : state.series) {
        // Each series gets its horizon timestamps following its own anchor, at the frame's
        // frequency.
        timestamps.emplace_back(series_id, forecast_timestamps_fold(piecewise_anchor_timestamp(state, series_id, fitted),
                                                                    frequency, 1, horizon));
    }
    return timestamps;
}

// Appends to texts and does not clear it first.
void format_forecast_timestamp_fold(std::span<const ForecastTimestamp> timestamps, std::vector<std::string>& texts) {
    for (const ForecastTimestamp timestamp : timestamps) texts.push_back(format_forecast_timestamp_seconds(timestamp));
}

ForecastResult piecewise_series_prediction_driver(const PiecewiseLinearSeasonalConfig& config,
                                                  const FittedPiecewiseLinearSeasonalState& state,
                                                  const PiecewiseTimestampsBySeries& timestamps) {
    // Pointers to the map entries let the mapping index series by position. Each call builds its
    // own evaluator, so none is shared between calls.
    std::vector<const PiecewiseFittedSeriesMap::value_type*> series;
    series.reserve(state.series.size());
    for (const auto& entry : state.series) series.push_back(&entry);
    const bool intervals_wanted = !config.interval_levels.empty();

    std::vector<std::vector<PiecewisePredictionItem>> per_series =
        map_in_item_order<std::vector<PiecewisePredictionItem>>(series.size(), [&](std::size_t index) {
            const auto& [series_id, fitted] = *series[index];
            return predict_piecewise_series(config, timestamps, series_id, fitted);
        });

    // The totals are counted first so each output vector reserves once. The interval reserve
    // assumes one row per level per point.
    std::size_t point_count = 0;
    for (const auto& items : per_series) point_count += items.size();
    std::vector<ForecastPrediction> predictions;
    predictions.reserve(point_count);
    std::vector<ForecastIntervalPrediction> intervals;
    intervals.reserve(intervals_wanted ? point_count * config.interval_levels.size() : 0);
    for (auto& items : per_series) {
        for (PiecewisePredictionItem& item : items) {
            predictions.push_back(std::move(item.prediction));
            for (ForecastIntervalPrediction& interval : item.intervals) intervals.push_back(std::move(interval));
        }
    }
    return ForecastResult::with_intervals(std::move(predictions), std::move(intervals));
}

}  // namespace ferrolinde::core
