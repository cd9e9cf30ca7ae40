#pragma once

// What the per-series models of the classical bank share: the fitted state of the naive and window
// models (`FittedLocalState`), the preparation of frames with missing targets, the two frame checks
// that open most fits, the row-count refusal and the per-series predict body.
//
// Series are always visited in ascending byte order of their ids: the frame keeps its rows in that
// order, and every map here is ordered the same way.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "core/forecasting/result.hpp"

namespace ferrolinde::core {

template <class T>
using SeriesMap = std::map<std::string, T, std::less<>>;

// A copy of the training frame, full copies of every series' rows (frame order, so ascending
// timestamps) and the forecast origin of every series. Every history list holds at least one row.
struct FittedLocalState {
    ForecastFrame frame;
    SeriesMap<std::vector<ForecastRow>> history_by_series;
    SeriesMap<ForecastTimestamp> anchor_timestamp_by_series;

    // The frame copied and grouped by series; each anchor row sets its series' origin to its
    // timestamp, a later row replacing an earlier one (rows in frame order leave each series'
    // latest timestamp). Never fails.
    static FittedLocalState create(const ForecastFrame& frame, std::span<const ForecastRow> anchor_rows);

    // The checks a stored state must pass before a model uses it (a state written by a fit always
    // does): the two maps hold exactly the frame's series, each history equals the frame's rows of
    // its series, and no anchor precedes its series' last history row.
    void check_consistent() const;
};

// The frame unchanged (metadata included) when no target is missing; otherwise the rows with an
// observed target, in a frame that allows irregular spacing and no longer allows missing targets.
// A series left without rows fails with "{} requires at least one observed target row for series
// {}" (model name, the first such series in id order).
ForecastFrame drop_missing_target_rows(const ForecastFrame& frame, std::string_view model);

// The two checks that open the fit of every model but naive and window_average, in this order: a
// missing target, then a frame whose metadata allows irregular spacing (the flag, not the spacing).
void check_regular_observed_frame(const ForecastFrame& frame, std::string_view model);

// "series {} has {} rows; {} requires at least {} rows for {}".
[[noreturn]] void throw_too_few_rows(std::string_view series_id, std::size_t rows, std::string_view model,
                                     std::uint64_t required, std::string_view purpose);

// The frame's targets of one series, in order.
std::vector<double> series_targets(std::span<const ForecastRow> rows);

// The predict body of the families that keep one fitted record per series (theta, ARIMA, ETS):
// horizon 0, then no fitted state, then for every series (in parallel, in id order) the means of
// steps 1..horizon from `forecast_path(state, horizon)`, at the series' `last_timestamp` advanced by
// the frame's frequency, labelled `model`.
template <class State, class ForecastPath>
ForecastResult predict_family(const SeriesMap<State>* states, ForecastFrequency frequency, std::uint64_t horizon,
                              std::string_view model, ForecastPath&& forecast_path) {
    check_predict_request(horizon, states != nullptr);
    using Item = std::pair<std::string_view, const State*>;
    std::vector<Item> series;
    series.reserve(states->size());
    for (const auto& [series_id, state] : *states) series.emplace_back(series_id, &state);
    return predict_series_forecasts(std::span<const Item>(series), horizon, [&](const Item& item, std::uint64_t steps) {
        const State& state = *item.second;
        // The rows are reserved through the horizon guard before the (smaller) path is computed.
        std::vector<ForecastPrediction> rows;
        reserve_forecast_rows(rows, 1, steps);
        const std::vector<double> means = forecast_path(state, steps);
        for (std::uint64_t step = 1; step <= steps; ++step) {
            check_interrupt_at_step(step);
            rows.push_back(ForecastPrediction{std::string(item.first),
                                              advance_forecast_timestamp(state.last_timestamp, frequency, step), step,
                                              std::string(model), means[step - 1]});
        }
        return rows;
    });
}

// means[h − 1] = forecast(state, h) for h = 1..horizon, for the models whose forecast is a closed
// form per step.
template <class State, class Forecast>
std::vector<double> forecast_steps(const State& state, std::uint64_t horizon, Forecast&& forecast) {
    std::vector<double> means;
    means.reserve(horizon);
    for (std::uint64_t step = 1; step <= horizon; ++step) {
        check_interrupt_at_step(step);
        means.push_back(forecast(state, step));
    }
    return means;
}

}  // namespace ferrolinde::core
