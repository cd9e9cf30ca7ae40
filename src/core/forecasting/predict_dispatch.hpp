#pragma once

// The shared body of a fitted model's predict, which every family plugs its own per-series step
// into:
//
//   check_predict_request(horizon, fitted.has_value());            // horizon 0, then unfitted
//   return predict_series_forecasts(std::span(series), horizon,     // one task per series,
//       [&](const Series& one, std::uint64_t h) {                   // first error wins,
//           return series_step_predictions(h, [&](std::uint64_t step) {   // series in order,
//               return level_step_prediction(...);                  // then from_predictions
//           });
//       });
//
// The intermittent-demand model passes its per-series forecast over the fitted history groups
// (its unfitted message is "intermittent demand forecaster must be fitted"); the lag-plus model
// maps its inner lag model's result through map_result_predictions with its adjustment ("LagPlus
// must be fitted"); the piecewise model builds its steps with piecewise_step_prediction
// (step_predictions.hpp). Every path reserves its rows through the horizon guard (horizon.hpp).

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/result.hpp"

namespace ferrolinde::core {

inline constexpr std::string_view kForecasterNotFitted = "forecaster must be fitted before predict";

// "forecast horizon must be positive" for horizon 0, then `unfitted_message` when not fitted
// (both CoreError::InvalidInput).
void check_predict_request(std::uint64_t horizon, bool fitted, std::string_view unfitted_message = kForecasterNotFitted);

// step(1), ..., step(horizon), reserved through the horizon guard.
template <class Step>
std::vector<ForecastPrediction> series_step_predictions(std::uint64_t horizon, Step&& step) {
    std::vector<ForecastPrediction> rows;
    reserve_forecast_rows(rows, 1, horizon);
    for (std::uint64_t h = 1; h <= horizon; ++h) {
        check_interrupt_at_step(h);
        rows.push_back(step(h));
    }
    return rows;
}

// forecast_series(item, horizon) -> that series' predictions, for every item of `series` (one task
// per series on the worker pool; the first error is rethrown), joined in series order and
// assembled by ForecastResult::from_predictions.
template <class Item, class ForecastSeries>
ForecastResult predict_series_forecasts(std::span<const Item> series, std::uint64_t horizon,
                                        ForecastSeries&& forecast_series) {
    forecast_row_count_of<ForecastPrediction>(series.size(), horizon);
    auto per_series = base::parallel_map<std::vector<ForecastPrediction>>(
        series.size(), 1, [&](std::size_t index) {
            base::check_interrupt();
            return forecast_series(series[index], horizon);
        });
    return ForecastResult::from_predictions(collect_forecast_predictions(std::move(per_series)));
}

// The unfitted message of the intermittent-demand selection model.
inline constexpr std::string_view kIntermittentDemandNotFitted = "intermittent demand forecaster must be fitted";

// The predict of the models that keep their training frame and forecast every series from its
// history rows (the intermittent-demand family): horizon 0, then `unfitted_message` without a
// frame, then forecast_series(series, horizon) for every series of the frame (SeriesRows, in id
// order) through predict_series_forecasts.
template <class ForecastSeries>
ForecastResult predict_fitted_histories(const ForecastFrame* frame, std::uint64_t horizon,
                                        std::string_view unfitted_message, ForecastSeries&& forecast_series) {
    check_predict_request(horizon, frame != nullptr, unfitted_message);
    const std::vector<SeriesRows> series = frame->series();
    return predict_series_forecasts(std::span<const SeriesRows>(series), horizon,
                                    std::forward<ForecastSeries>(forecast_series));
}

// The inner result's predictions mapped one by one (in result order) and assembled anew.
template <class Map>
ForecastResult map_result_predictions(const ForecastResult& inner, Map&& map) {
    std::vector<ForecastPrediction> mapped;
    mapped.reserve(inner.predictions().size());
    for (const ForecastPrediction& prediction : inner.predictions()) mapped.push_back(map(prediction));
    return ForecastResult::from_predictions(std::move(mapped));
}

}  // namespace ferrolinde::core
