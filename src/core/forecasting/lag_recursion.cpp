// The prediction side of the global lag model: recursive multi-step forecasts, the forecast of each
// step appended to a private copy of the series' history before the next step's features are
// built.

#include <fmt/format.h>

#include <cmath>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/lag_forecaster.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/multi_horizon_rows.hpp"
#include "core/forecasting/predict_dispatch.hpp"

namespace ferrolinde::core {

namespace {

// One series' walk through the horizon: its working history and where its forecasts go.
struct WorkingSeries {
    // series_id views the key in the fitted history map. history is a private copy that grows by
    // one forecast per step. origin is the last observed timestamp, from which each step's
    // timestamp is advanced.
    std::string_view series_id;
    std::vector<ForecastRow> history;
    ForecastTimestamp origin;
};

// Null both when no known-future map was passed and when it has no entry for this series at t; the
// lookup builds an owned string key.
const Covariates* known_at(const KnownFutureCovariates* known, std::string_view series_id, ForecastTimestamp t) {
    if (known == nullptr) return nullptr;
    const auto found = known->find(std::pair<std::string, ForecastTimestamp>(std::string(series_id), t));
    return found == known->end() ? nullptr : &found->second;
}

// Undoes the target mode on the learned-target prediction p, checks the forecast, and appends it
// to the working history (with the known covariates when found, else the last row's).
ForecastPrediction finish_step(const LagTargetMode& mode, WorkingSeries& series, ForecastTimestamp t,
                               std::uint64_t step, double p, const Covariates* known) {
    std::vector<ForecastRow>& history = series.history;
    const std::size_t n = history.size();
    double value = p;
    // After step 1, back() is the previous forecast, so a delta chain accumulates; e.g. learned
    // deltas 1 and 2 from a last target 10 give 11, then 13.
    if (mode.kind == LagTargetMode::Kind::DeltaFromLast) {
        if (n == 0) throw_invalid_input(fmt::format("series {} has no previous target for delta forecast", series.series_id));
        value = p + history.back().target;
    } else if (mode.kind == LagTargetMode::Kind::SeasonalDelta) {
        if (n < mode.season_length) {
            throw_invalid_input(fmt::format("series {} does not have enough seasonal history", series.series_id));
        }
        // e.g. season_length 7 with 30 history rows reads row 23, a forecast itself once seven
        // steps have been appended.
        value = p + history[n - mode.season_length].target;
    }
    if (!std::isfinite(value)) {
        throw_invalid_input(fmt::format("ferrolinde_lag produced a non-finite forecast for series {} at {}",
                                        series.series_id, timestamp_message_text(t)));
    }
    // Without known covariates the previous row's covariates carry forward, so the next step's
    // features still get a full row.
    Covariates covariates = known != nullptr ? *known : (history.empty() ? Covariates{} : history.back().covariates);
    // Appending is what lets the next step's lag features and delta base see this forecast.
    history.push_back(ForecastRow{std::string(series.series_id), t, value, std::move(covariates)});
    return ForecastPrediction{std::string(series.series_id), t, step, std::string(FerrolindeLagForecaster::kModel), value};
}

}  // namespace

// Both entry points share predict_steps; plain predict passes no known-future covariates.
ForecastResult FerrolindeLagForecaster::predict(std::uint64_t horizon) const { return predict_steps(horizon, nullptr); }

ForecastResult FerrolindeLagForecaster::predict_with_known_future(std::uint64_t horizon,
                                                                  const KnownFutureCovariates& known) const {
    return predict_steps(horizon, &known);
}

ForecastResult FerrolindeLagForecaster::predict_steps(std::uint64_t horizon, const KnownFutureCovariates* known) const {
    check_predict_request(horizon, fitted_.has_value());
    const Fitted& state = *fitted_;
    const ForecastFrequency frequency = state.frame.frequency();
    forecast_row_count_of<ForecastPrediction>(state.history.size(), horizon);

    std::vector<std::pair<std::string_view, const std::span<const ForecastRow>*>> series;
    series.reserve(state.history.size());
    for (const auto& [series_id, history] : state.history) series.emplace_back(series_id, &history);

    // The CPU path walks each series independently, one model call per row, and results come back
    // in series order.
    if (backend_.selected == "cpu") {
        auto per_series = map_in_item_order<std::vector<ForecastPrediction>>(series.size(), [&](std::size_t item) {
            const auto& [series_id, history] = series[item];
            if (history->empty()) throw_invalid_input("empty series history");
            WorkingSeries working{series_id, {history->begin(), history->end()}, history->back().timestamp};
            std::vector<ForecastPrediction> rows;
            reserve_forecast_rows(rows, 1, horizon);
            for (std::uint64_t step = 1; step <= horizon; ++step) {
                // A step rebuilds the features from the whole working history: look at every one.
                base::check_interrupt();
                const ForecastTimestamp t = advance_forecast_timestamp(working.origin, frequency, step);
                const Covariates* covariates = known_at(known, series_id, t);
                const std::vector<double> features = lag_feature_row(layout_, series_id, working.history, t, covariates);
                const double p = predict_model_row(state.model, features);
                rows.push_back(finish_step(target_mode_, working, t, step, p, covariates));
            }
            return rows;
        });
        return ForecastResult::from_predictions(collect_forecast_predictions(std::move(per_series)));
    }

    // Other backends go step by step across all series: every series' features for one step form a
    // single matrix with one predict call, since step s+1 needs each series' step-s forecast
    // first.
    std::vector<WorkingSeries> working;
    working.reserve(series.size());
    for (const auto& [series_id, history] : series) {
        if (history->empty()) throw_invalid_input(fmt::format("series {} has no history", series_id));
        working.push_back(WorkingSeries{series_id, {history->begin(), history->end()}, history->back().timestamp});
    }
    std::vector<std::vector<ForecastPrediction>> per_series(working.size());
    for (auto& rows : per_series) reserve_forecast_rows(rows, 1, horizon);
    // These buffers are reused on every step; slot i always belongs to working[i].
    std::vector<ForecastTimestamp> targets(working.size());
    std::vector<const Covariates*> covariates(working.size());
    std::vector<std::vector<double>> feature_rows(working.size());
    for (std::uint64_t step = 1; step <= horizon; ++step) {
        for (std::size_t item = 0; item < working.size(); ++item) {
            base::check_interrupt();
            targets[item] = advance_forecast_timestamp(working[item].origin, frequency, step);
            covariates[item] = known_at(known, working[item].series_id, targets[item]);
            feature_rows[item] =
                lag_feature_row(layout_, working[item].series_id, working[item].history, targets[item], covariates[item]);
        }
        const std::vector<double> predictions = state.model.predict(FeatureMatrix::from_rows(feature_rows));
        for (std::size_t item = 0; item < working.size(); ++item) {
            // predictions[item] lines up with feature_rows[item] because the matrix rows were
            // built in item order.
            per_series[item].push_back(
                finish_step(target_mode_, working[item], targets[item], step, predictions[item], covariates[item]));
        }
    }
    return ForecastResult::from_predictions(collect_forecast_predictions(std::move(per_series)));
}

}  // namespace ferrolinde::core
