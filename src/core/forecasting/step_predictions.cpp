/*
 * Builds per-step prediction records, future timestamps and small checks for forecasters. Each
 * step timestamp comes from advance_forecast_timestamp applied to the series' last timestamp and
 * the step number, so step h and its record always agree.
 */
#include "core/forecasting/step_predictions.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"

namespace ferrolinde::core {

ForecastPrediction trend_step_prediction(std::string_view series_id, ForecastTimestamp last, ForecastFrequency frequency,
                                         std::uint64_t step, std::string_view model, double level, double trend) {
    // The mean grows linearly with the step: level 10, trend 2 and step 3 give 16.
    return ForecastPrediction{std::string(series_id), advance_forecast_timestamp(last, frequency, step), step,
                              std::string(model), level + static_cast<double>(step) * trend};
}

ForecastPrediction level_step_prediction(std::string_view series_id, ForecastTimestamp last, ForecastFrequency frequency,
                                         std::uint64_t step, std::string_view model, double level) {
    return ForecastPrediction{std::string(series_id), advance_forecast_timestamp(last, frequency, step), step,
                              std::string(model), level};
}

ForecastPrediction kriging_step_prediction(std::string_view series_id, ForecastTimestamp last,
                                           ForecastFrequency frequency, std::uint64_t step, double kriged_value) {
    return ForecastPrediction{std::string(series_id), advance_forecast_timestamp(last, frequency, step), step,
                              "kriging", kriged_value};
}

double elapsed_days(ForecastTimestamp reference, ForecastTimestamp timestamp) {
    const TimeDelta delta = timestamp - reference;
    // The delta keeps its nanoseconds non-negative; truncation toward zero moves a negative
    // delta with a fraction one second up.
    const std::int64_t seconds = delta.seconds < 0 && delta.nanos > 0 ? delta.seconds + 1 : delta.seconds;
    return static_cast<double>(seconds) / 86400.0;
}

std::vector<ForecastTimestamp> forecast_timestamps_fold(ForecastTimestamp base, ForecastFrequency frequency,
                                                        std::uint64_t first, std::uint64_t last) {
    std::vector<ForecastTimestamp> timestamps;
    // When first > last the list is empty. For 0 to UINT64_MAX, span + 1 would wrap to 0, so the
    // reserved count is capped at span.
    if (first <= last) {
        const std::uint64_t span = last - first;
        reserve_forecast_rows(timestamps, 1, span == UINT64_MAX ? span : span + 1);
    }
    for (std::uint64_t step = first; step <= last; ++step) {
        check_interrupt_at_step(step);
        timestamps.push_back(advance_forecast_timestamp(base, frequency, step));
        // Stops before ++step wraps to 0, which would otherwise keep step <= last true forever.
        if (step == UINT64_MAX) break;
    }
    return timestamps;
}

std::vector<ForecastTimestamp> last_series_timestamps(std::span<const SeriesHistory> histories) {
    std::vector<ForecastTimestamp> out;
    out.reserve(histories.size());
    for (const SeriesHistory& history : histories) {
        // The first empty series throws, so later series are not examined.
        if (history.rows.empty()) throw_invalid_input(fmt::format("series {} has no history", history.series_id));
        out.push_back(history.rows.back().timestamp);
    }
    return out;
}

std::vector<ForecastPrediction> auto_candidate_members(std::span<const ForecastPrediction> predictions) {
    std::vector<ForecastPrediction> out(predictions.begin(), predictions.end());
    for (ForecastPrediction& prediction : out) {
        // The negated test also maps NaN to 0.0: -2 and NaN become 0, while 3.5 stays.
        if (!(prediction.mean > 0.0)) prediction.mean = 0.0;
    }
    return out;
}

std::vector<std::pair<std::string, double>> squared_score_ratio_weights(
    std::span<const std::pair<std::string, double>> scores, double best_score) {
    std::vector<std::pair<std::string, double>> weights;
    weights.reserve(scores.size());
    for (const auto& [name, score] : scores) {
        // The best-scoring entry gets weight 1. Best 2 and score 4 give ratio 0.5 and weight 0.25.
        const double ratio = best_score / score;
        weights.emplace_back(name, ratio * ratio);
    }
    return weights;
}

void tsb_params_check(double alpha, double beta) {
    const std::pair<std::string_view, double> params[] = {{"alpha", alpha}, {"beta", beta}};
    for (const auto& [name, value] : params) {
        // isfinite rejects infinities and NaN; the negated comparison keeps 0 and below out.
        if (!std::isfinite(value) || !(value > 0.0) || value > 1.0) {
            throw_invalid_input(fmt::format("{} must be in (0, 1]", name));
        }
    }
}

}  // namespace ferrolinde::core
