/*
 * Answers forecast requests of the fitted piecewise-linear seasonal model, either a horizon of
 * steps after each series' anchor or caller-given timestamps per series, and hands both to one
 * shared prediction driver once they pass validation. Each public method first requires a fitted
 * state, so an unfitted forecaster reports the not-fitted message before any other check. predict
 * also bounds the size of one output step and checks the whole horizon's range before any
 * timestamp list is built.
 */
#include <limits>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"
#include "core/forecasting/piecewise/series_predictions.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "core/forecasting/step_predictions.hpp"

namespace ferrolinde::core {

namespace {

// Throws the not-fitted error when the optional is empty; otherwise returns a reference into the
// stored state, valid for as long as that state is.
const FittedPiecewiseLinearSeasonalState& require_fitted(const std::optional<FittedPiecewiseLinearSeasonalState>& fitted) {
    if (!fitted) throw_invalid_input(std::string(kForecasterNotFitted));
    return *fitted;
}

}  // namespace

// Unlike the other forecasters, this model reports its unfitted state before a zero horizon (its
// class has always answered predict(0) on an unfitted object with the fitting message).
ForecastResult PiecewiseLinearSeasonalForecaster::predict(std::uint64_t horizon) const {
    const FittedPiecewiseLinearSeasonalState& fitted = require_fitted(state_.fitted);
    check_predict_request(horizon, true);
    const std::size_t intervals_per_step = state_.config.interval_levels.size();
    // One step's output is one prediction record plus one interval record per configured level.
    // Comparing against (max − step_bytes) / interval size before multiplying keeps step_bytes +
    // levels × interval size from wrapping size_t.
    std::size_t step_bytes = sizeof(ForecastPrediction);
    if (intervals_per_step > (std::numeric_limits<std::size_t>::max() - step_bytes) / sizeof(ForecastIntervalPrediction)) {
        throw_invalid_input(std::string(kHorizonTooLarge));
    }
    step_bytes += intervals_per_step * sizeof(ForecastIntervalPrediction);
    // Runs the per-series range check and the total-size check ahead of building timestamps, so an
    // oversized horizon fails without allocating the lists.
    check_piecewise_future_steps(fitted, horizon, step_bytes);

    PiecewiseTimestampsBySeries timestamps;
    // piecewise_horizon_timestamps yields one entry per fitted series, so every fitted series gets
    // a list and the driver's lookup cannot miss.
    for (auto& [series_id, steps] : piecewise_horizon_timestamps(fitted, horizon)) {
        timestamps.emplace(std::move(series_id), std::move(steps));
    }
    return piecewise_series_prediction_driver(state_.config, fitted, timestamps);
}

ForecastResult PiecewiseLinearSeasonalForecaster::predict_at_timestamps(
    PiecewiseTimestampsBySeries future_timestamps_by_series) const {
    const FittedPiecewiseLinearSeasonalState& fitted = require_fitted(state_.fitted);
    // Validation runs in two passes. First, every fitted series needs a non-empty list that starts
    // after its last training timestamp and strictly increases. Then every key must name a fitted
    // series. Errors report the first failure in fitted-series order.
    if (future_timestamps_by_series.empty()) throw_invalid_input("future_timestamps must contain at least one timestamp");
    for (const auto& [series_id, series] : fitted.series) {
        const auto found = future_timestamps_by_series.find(series_id);
        if (found == future_timestamps_by_series.end()) {
            throw_invalid_input(fmt::format("future_timestamps_by_series is missing fitted series {}", series_id));
        }
        if (found->second.empty()) throw_invalid_input(fmt::format("future_timestamps for series {} must not be empty", series_id));
        ForecastTimestamp previous = series.last_timestamp;
        for (const ForecastTimestamp timestamp : found->second) {
            // Equal timestamps fail too. With a last training timestamp of 10, the list {11, 11}
            // is refused at its second entry.
            if (!(timestamp > previous)) {
                throw_invalid_input(fmt::format(
                    "future_timestamps for series {} must be strictly after the last training timestamp and increasing",
                    series_id));
            }
            previous = timestamp;
        }
    }
    for (const auto& [series_id, timestamps] : future_timestamps_by_series) {
        if (!fitted.series.contains(series_id)) {
            throw_invalid_input(fmt::format("future_timestamps_by_series contains unknown series {}", series_id));
        }
    }
    return piecewise_series_prediction_driver(state_.config, fitted, future_timestamps_by_series);
}

// Ids come out in the fitted map's iteration order.
std::vector<std::string> PiecewiseLinearSeasonalForecaster::fitted_series_ids() const {
    const FittedPiecewiseLinearSeasonalState& fitted = require_fitted(state_.fitted);
    std::vector<std::string> ids;
    ids.reserve(fitted.series.size());
    for (const auto& entry : fitted.series) ids.push_back(entry.first);
    return ids;
}

}  // namespace ferrolinde::core
