/*
 * Creates, restores, fits and adjusts the piecewise forecaster. Fitting drops rows without targets
 * and derives the effective configuration from the cleaned frame's span and frequency. It then
 * fits every series on workers in series order and stores the fits with the cleaned frame, the
 * frame as given, and each series' last given timestamp. The effective configuration replaces the
 * stored one, so seasonalities switched on automatically stay in force for prediction.
 */
#include "core/forecasting/piecewise/forecaster.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/piecewise/series_fit.hpp"
#include "core/forecasting/step_predictions.hpp"

namespace ferrolinde::core {

PiecewiseLinearSeasonalForecaster PiecewiseLinearSeasonalForecaster::create(PiecewiseLinearSeasonalConfig config) {
    // Validation runs before any state is built, so an invalid config never yields a forecaster;
    // from_state applies the same check to restored states.
    config.validate();
    return PiecewiseLinearSeasonalForecaster(State{std::move(config), std::nullopt});
}

PiecewiseLinearSeasonalForecaster PiecewiseLinearSeasonalForecaster::from_state(State state) {
    state.config.validate();
    return PiecewiseLinearSeasonalForecaster(std::move(state));
}

PiecewiseLinearSeasonalConfig piecewise_effective_config(const PiecewiseLinearSeasonalConfig& config,
                                                         const ForecastFrame& frame) {
    PiecewiseLinearSeasonalConfig effective = config;
    // The span runs from the earliest to the latest timestamp across all series of the cleaned
    // frame.
    const auto [earliest, latest] = std::minmax_element(
        frame.rows().begin(), frame.rows().end(),
        [](const ForecastRow& a, const ForecastRow& b) { return a.timestamp < b.timestamp; });
    const double span = elapsed_days(earliest->timestamp, latest->timestamp);
    // Automatic seasonality only fills an order left at zero, and an explicit order is kept.
    // Example: 800 days of daily rows get yearly order 10 and weekly order 3, but no daily order,
    // since the frame is not hourly.
    if (span >= 730.0 && effective.auto_yearly_seasonality && effective.yearly_fourier_order == 0) {
        effective.yearly_fourier_order = 10;
    }
    if (span >= 14.0 && effective.auto_weekly_seasonality && effective.weekly_fourier_order == 0 &&
        frame.frequency() != ForecastFrequency::Weekly) {
        effective.weekly_fourier_order = 3;
    }
    if (span >= 2.0 && effective.auto_daily_seasonality && effective.daily_fourier_order == 0 &&
        frame.frequency() == ForecastFrequency::Hourly) {
        effective.daily_fourier_order = 4;
    }
    return effective;
}

void PiecewiseLinearSeasonalForecaster::fit(const ForecastFrame& frame) {
    ForecastFrame cleaned = drop_missing_target_rows(frame, kPiecewiseModelKey);
    PiecewiseLinearSeasonalConfig config = piecewise_effective_config(state_.config, cleaned);
    const std::vector<SeriesRows> series = cleaned.series();
    std::vector<FittedPiecewiseLinearSeasonalSeries> fits =
        map_in_item_order<FittedPiecewiseLinearSeasonalSeries>(series.size(), [&](std::size_t index) {
            return fit_piecewise_series(config, series[index].series_id, series[index].rows);
        });

    PiecewiseFittedSeriesMap fitted_series;
    for (std::size_t index = 0; index < series.size(); ++index) {
        fitted_series.emplace(std::string(series[index].series_id), std::move(fits[index]));
    }
    PiecewiseNameMap<ForecastTimestamp> anchors;
    // Anchors come from the frame as given, not the cleaned one, so a trailing row with a missing
    // target still sets the series' forecast origin.
    for (const SeriesRows& one : frame.series()) anchors.emplace(std::string(one.series_id), one.rows.back().timestamp);
    FittedPiecewiseLinearSeasonalState fitted{std::move(cleaned), std::move(fitted_series), frame, std::move(anchors)};
    // The stored state changes only after every series has fitted; a throwing fit leaves the
    // previous config and fitted state as they were.
    state_.config = std::move(config);
    state_.fitted = std::move(fitted);
}

void PiecewiseLinearSeasonalForecaster::apply_prediction_overrides(const PiecewisePredictionOverrides& overrides) {
    // Overrides apply to the stored configuration only; the fitted state is left untouched.
    state_.config = core::apply_prediction_overrides(state_.config, overrides);
}

}  // namespace ferrolinde::core
