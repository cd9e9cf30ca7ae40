/*
 * Fits and predicts the two state-space forecasters. Fit runs a frame-level check, fits each
 * series of the frame through a per-series function, and stores the results by series id together
 * with a copy of the frame. The local-linear fit keeps the final smoothed level and trend, the
 * local-level fit keeps only the level, and both keep the series' last timestamp. Predict passes
 * the stored map (null before any fit) and the frame's frequency to predict_family with a per-step
 * formula. Metadata reports only the configured variances.
 */
#include "core/forecasting/local/kalman_forecasters.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/forecasting/local/metadata_object.hpp"
#include "core/forecasting/local/per_series.hpp"

namespace ferrolinde::core {

namespace {

template <class SeriesState, class FitSeries>
FittedKalmanFamilyState<SeriesState> fit_every_series(const ForecastFrame& frame, std::string_view model,
                                                      FitSeries&& fit_series) {
    // The frame-level check runs before any series is fitted, so its error takes precedence over
    // any per-series error.
    check_regular_observed_frame(frame, model);
    // The row spans handed to fit_series point into this local vector, which outlives every call
    // made through map_in_item_order.
    const std::vector<SeriesRows> series = frame.series();
    std::vector<SeriesState> states = map_in_item_order<SeriesState>(
        series.size(), [&](std::size_t index) { return fit_series(series[index].series_id, series[index].rows); });
    SeriesMap<SeriesState> by_series;
    for (std::size_t index = 0; index < series.size(); ++index) {
        // States are paired with ids by index, which relies on map_in_item_order returning them in
        // the order of `series`. Each state is moved out, leaving `states` with moved-from values.
        by_series.emplace_hint(by_series.end(), std::string(series[index].series_id), std::move(states[index]));
    }
    // The whole frame is kept, but predict reads only its frequency.
    return FittedKalmanFamilyState<SeriesState>{frame, std::move(by_series)};
}

}  // namespace

// For example, series "a" with error text "bad" becomes "a: bad". Being [[noreturn]] lets the
// catch blocks below end without a return.
void throw_series_failure(std::string_view series_id, const CoreError& error) {
    throw_invalid_input(fmt::format("{}: {}", series_id, error.what()));
}

KalmanSeriesState fit_kalman_series(std::string_view series_id, std::span<const ForecastRow> history,
                                    const LocalLinearTrendKalmanConfig& config) {
    // Zero or one row is refused before the variances are checked, so a short series reports its
    // row count even when the config is also invalid.
    if (history.size() < 2) {
        throw_invalid_input(
            fmt::format("series {} requires at least two rows for local-linear kalman forecasting", series_id));
    }
    // The three variances are validated again through LocalLinearTrendKalmanConfig::create, so a
    // config built some other way is still checked. The smoother receives the checked copy.
    const LocalLinearTrendKalmanConfig checked = LocalLinearTrendKalmanConfig::create(
        config.level_process_variance, config.trend_process_variance, config.observation_variance);
    const std::vector<double> targets = series_targets(history);
    // Only the smoother's CoreError is caught and given the series-id prefix. The row-count and
    // config errors above lie outside the try and keep their own text.
    try {
        const LocalLinearTrendKalmanOutput output = kalman_smooth(targets, checked);
        // The forecast origin is the last row's timestamp. The row-count check above guarantees
        // that history is not empty.
        return KalmanSeriesState{output.final_state.level, output.final_state.trend, history.back().timestamp};
    } catch (const CoreError& error) {
        throw_series_failure(series_id, error);
    }
}

LocalLevelKalmanSeriesState fit_local_level_kalman_series(std::string_view series_id,
                                                          std::span<const ForecastRow> history,
                                                          double level_process_variance, double observation_variance) {
    if (history.empty()) {
        throw_invalid_input(
            fmt::format("series {} requires at least one row for local level kalman forecasting", series_id));
    }
    // This call is made only for its checks. Its result is discarded and the raw variances go to
    // the smoother.
    local_level_kalman_config_new(level_process_variance, observation_variance);
    const std::vector<double> targets = series_targets(history);
    try {
        const LocalLevelKalmanOutput output =
            local_level_kalman_smooth(targets, level_process_variance, observation_variance);
        return LocalLevelKalmanSeriesState{output.final_state.level, history.back().timestamp};
    } catch (const CoreError& error) {
        throw_series_failure(series_id, error);
    }
}

KalmanForecaster KalmanForecaster::create(double level_process_variance, double trend_process_variance,
                                          double observation_variance) {
    return KalmanForecaster(
        local_linear_trend_kalman_new(level_process_variance, trend_process_variance, observation_variance));
}

void KalmanForecaster::fit(const ForecastFrame& frame) {
    // If any series throws, the exception escapes before the assignment, so fitted_ keeps its
    // previous value.
    fitted_ = fit_every_series<KalmanSeriesState>(
        frame, name(), [&](std::string_view series_id, std::span<const ForecastRow> rows) {
            return fit_kalman_series(series_id, rows, config_);
        });
}

ForecastResult KalmanForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
    const SeriesMap<KalmanSeriesState>* states = fitted_ ? &fitted_->states : nullptr;
    // Before any fit, Daily is only a placeholder so the call can still be made with a null state
    // map.
    const ForecastFrequency frequency = fitted_ ? fitted_->frame.frequency() : ForecastFrequency::Daily;
    return predict_family(states, frequency, horizon, model, [](const KalmanSeriesState& state, std::uint64_t steps) {
        return forecast_steps(state, steps, [](const KalmanSeriesState& one, std::uint64_t step) {
            // The straight-line forecast is level + step * trend. For example, level 10 and trend
            // 2 give 12, 14, 16 for steps 1, 2, 3.
            return one.level + static_cast<double>(step) * one.trend;
        });
    });
}

// Only config_ is reported, so the metadata is the same before and after fit.
json::Value KalmanForecaster::metadata() const {
    return MetadataObject()
        .set("model", "kalman")
        .set("level_process_variance", config_.level_process_variance)
        .set("trend_process_variance", config_.trend_process_variance)
        .set("observation_variance", config_.observation_variance)
        .build();
}

LocalLevelKalmanForecaster LocalLevelKalmanForecaster::create(double level_process_variance,
                                                              double observation_variance) {
    return LocalLevelKalmanForecaster(local_level_kalman_config_new(level_process_variance, observation_variance));
}

void LocalLevelKalmanForecaster::fit(const ForecastFrame& frame) {
    fitted_ = fit_every_series<LocalLevelKalmanSeriesState>(
        frame, name(), [&](std::string_view series_id, std::span<const ForecastRow> rows) {
            // The variances are passed separately because fit_local_level_kalman_series takes them
            // as plain doubles, not as a config.
            return fit_local_level_kalman_series(series_id, rows, config_.level_process_variance,
                                                 config_.observation_variance);
        });
}

ForecastResult LocalLevelKalmanForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
    const SeriesMap<LocalLevelKalmanSeriesState>* states = fitted_ ? &fitted_->states : nullptr;
    const ForecastFrequency frequency = fitted_ ? fitted_->frame.frequency() : ForecastFrequency::Daily;
    return predict_family(states, frequency, horizon, model,
                          [](const LocalLevelKalmanSeriesState& state, std::uint64_t steps) {
                              return forecast_steps(state, steps,
                                                    [](const LocalLevelKalmanSeriesState& one, std::uint64_t) {
                                                        // The step is ignored, so every horizon repeats the
                                                        // final level.
                                                        return one.level;
                                                    });
                          });
}

json::Value LocalLevelKalmanForecaster::metadata() const {
    return MetadataObject()
        .set("model", "local_level_kalman")
        .set("level_process_variance", config_.level_process_variance)
        .set("observation_variance", config_.observation_variance)
        .build();
}

}  // namespace ferrolinde::core
