#pragma once

// Small per-element steps that forecasters of every family run inside their own loops: the
// prediction record of one future step, future timestamps, the last timestamp of each series,
// event windows, non-negative candidate forecasts, ensemble score weights and the TSB parameter
// check. Each is a pure function; the fallible ones throw CoreError::InvalidInput and stop at the
// first failing element. Step numbers h are horizons from 1.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/frequency.hpp"
#include "core/forecasting/prediction.hpp"

namespace ferrolinde::core {

// {series, last advanced by h steps, h, model, level + h × trend}.
ForecastPrediction trend_step_prediction(std::string_view series_id, ForecastTimestamp last, ForecastFrequency frequency,
                                         std::uint64_t step, std::string_view model, double level, double trend);

// {series, last advanced by h steps, h, model, level}.
ForecastPrediction level_step_prediction(std::string_view series_id, ForecastTimestamp last, ForecastFrequency frequency,
                                         std::uint64_t step, std::string_view model, double level);

// {series, last advanced by h steps, h, "kriging", the series' kriged value}.
ForecastPrediction kriging_step_prediction(std::string_view series_id, ForecastTimestamp last,
                                           ForecastFrequency frequency, std::uint64_t step, double kriged_value);

// Whole seconds from `reference` to `timestamp` (truncated toward zero) divided by 86400.
double elapsed_days(ForecastTimestamp reference, ForecastTimestamp timestamp);

// The piecewise seasonal model's step: the step's timestamp (last advanced by h), the elapsed days
// from the fitted series' reference timestamp to it, then the fitted model's own prediction at that
// time, `predict_at(timestamp, step, elapsed_days)`, whose record and error pass through.
template <class PredictAt>
auto piecewise_step_prediction(ForecastTimestamp last, ForecastTimestamp reference, ForecastFrequency frequency,
                               std::uint64_t step, PredictAt&& predict_at) {
    const ForecastTimestamp timestamp = advance_forecast_timestamp(last, frequency, step);
    return predict_at(timestamp, step, elapsed_days(reference, timestamp));
}

// advance(base, i) for every i of first..=last, in order; the first failure ends the list.
std::vector<ForecastTimestamp> forecast_timestamps_fold(ForecastTimestamp base, ForecastFrequency frequency,
                                                        std::uint64_t first, std::uint64_t last);

// The timestamp of the last row of every series, in order; a series without rows fails with
// "series {} has no history".
struct SeriesHistory {
    std::string_view series_id;
    std::span<const ForecastRow> rows;
};
std::vector<ForecastTimestamp> last_series_timestamps(std::span<const SeriesHistory> histories);

// For every event in order and every offset from its lower to its upper window, ascending, the
// pair (event name, offset); an event whose lower window exceeds its upper one yields nothing.
// `Event` is any record with `name`, `lower_window` and `upper_window` (the piecewise events).
template <class Event>
std::vector<std::pair<std::string, std::int32_t>> event_window_offsets(std::span<const Event> events) {
    std::vector<std::pair<std::string, std::int32_t>> offsets;
    for (const Event& event : events) {
        for (std::int64_t offset = event.lower_window; offset <= event.upper_window; ++offset) {
            offsets.emplace_back(event.name, static_cast<std::int32_t>(offset));
        }
    }
    return offsets;
}

// Copies of the predictions with every mean replaced by max(mean, 0) (a mean not above 0 becomes
// 0.0); the caller rebuilds its result from them.
std::vector<ForecastPrediction> auto_candidate_members(std::span<const ForecastPrediction> predictions);

// (name, (best_score / score)²) for every (name, score) pair, in order.
std::vector<std::pair<std::string, double>> squared_score_ratio_weights(
    std::span<const std::pair<std::string, double>> scores, double best_score);

// Accepts alpha and beta when each is finite, above 0 and at most 1 (alpha tested first); else
// "{} must be in (0, 1]" naming "alpha" or "beta".
void tsb_params_check(double alpha, double beta);

}  // namespace ferrolinde::core
