/*
 * Builds, fits and runs the direct multi-horizon forecaster. create checks the backend, the layout
 * and the fit horizon. fit trains one boosted model per horizon step and installs the new state
 * only after training succeeds. predict builds a lag-feature row from each series' observed
 * history for each target timestamp and asks model h for step h. On "cpu" the series are predicted
 * in parallel; any other backend batches all series per horizon into one matrix.
 */
#include "core/forecasting/direct_forecaster.hpp"

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "core/forecasting/horizon.hpp"
#include "core/forecasting/horizon_training.hpp"
#include "core/forecasting/lag_features/history_checks.hpp"
#include "core/forecasting/lag_forecaster.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/multi_horizon_rows.hpp"
#include "core/forecasting/predict_dispatch.hpp"

namespace ferrolinde::core {

std::string_view multi_horizon_strategy_name(MultiHorizonStrategy strategy) {
    switch (strategy) {
        case MultiHorizonStrategy::Direct:
            return "direct";
        case MultiHorizonStrategy::Recursive:
            return "recursive";
        case MultiHorizonStrategy::RectifiedRecursive:
            return "rectified_recursive";
    }
    // Reached only by a value outside the three enum cases, which falls back to the direct name.
    return "direct";
}

void check_fit_horizon(std::uint64_t fit_horizon) {
    if (fit_horizon == 0) throw_invalid_input("fit_horizon must be positive");
}

FerrolindeDirectForecaster FerrolindeDirectForecaster::create(LagFeatureConfig config, BoosterConfig booster,
                                                              std::string_view backend, std::uint64_t fit_horizon) {
    // The backend is checked first, then the layout, then the fit horizon. With a bad backend and
    // a zero horizon, the backend error is the one reported.
    accelerator::BackendSelection selection = select_dense_backend(backend);
    LagFeatureLayout layout = LagFeatureLayout::build(std::move(config));
    check_fit_horizon(fit_horizon);
    return FerrolindeDirectForecaster(std::move(booster), std::move(layout), std::move(selection), fit_horizon);
}

void FerrolindeDirectForecaster::fit(const ForecastFrame& frame, std::uint64_t horizon) {
    check_multi_horizon_fit(frame, horizon, layout_.config(), kModel);

    const HorizonFitContext context{frame, layout_, booster_, backend_.selected};
    std::vector<DirectHorizonModel> trained = train_direct_horizons(context, horizon);

    // Built only after every horizon has trained, so a throwing fit leaves the previous fitted_
    // untouched.
    Fitted state{frame, {}, {}, history_by_series(frame)};
    take_horizon_models(trained, state.models, state.training_rows_by_horizon);
    fitted_ = std::move(state);
}

void FerrolindeDirectForecaster::refit_horizon(const ForecastFrame& frame, std::uint64_t horizon) {
    fit(frame, horizon);
    // Assigned after fit returns, so a failed refit also keeps the old fit horizon.
    fit_horizon_ = horizon;
}

void FerrolindeDirectForecaster::check_forecast_horizon(std::uint64_t horizon) const {
    check_fitted_horizons(kHorizonLabel, fit_horizon_, horizon);
}

ForecastResult FerrolindeDirectForecaster::predict(std::uint64_t horizon) const {
    check_predict_request(horizon, fitted_.has_value());
    const Fitted& state = *fitted_;
    // Compared with the models actually trained. These can differ from fit_horizon_ after calling
    // fit(frame, H) with another H.
    check_fitted_horizons(kHorizonLabel, state.models.size(), horizon);
    const ForecastFrequency frequency = state.frame.frequency();
    std::vector<std::pair<std::string_view, const std::span<const ForecastRow>*>> series;
    series.reserve(state.history.size());
    // Series keep the iteration order of state.history, which fixes the item order in both paths
    // below.
    for (const auto& [series_id, history] : state.history) series.emplace_back(series_id, &history);
    const auto prediction = [&](std::string_view series_id, ForecastTimestamp t, std::uint64_t h, double mean) {
        return ForecastPrediction{std::string(series_id), t, h, std::string(kModel), mean};
    };

    if (backend_.selected == "cpu") {
        // Each task computes all horizons of one series, and results are collected in series
        // order. Rows therefore come out series by series, horizons ascending within each.
        auto per_series = map_in_item_order<std::vector<ForecastPrediction>>(series.size(), [&](std::size_t item) {
            const auto& [series_id, history] = series[item];
            if (history->empty()) throw_invalid_input(fmt::format("series {} has no history", series_id));
            std::vector<ForecastPrediction> rows;
            reserve_forecast_rows(rows, 1, horizon);
            for (std::uint64_t h = 1; h <= horizon; ++h) {
                base::check_interrupt();
                // Every step reads the same observed history, and only the target timestamp moves
                // h steps past the last row.
                const ForecastTimestamp t = advance_forecast_timestamp(history->back().timestamp, frequency, h);
                const std::vector<double> features = lag_feature_row(layout_, series_id, *history, t);
                rows.push_back(prediction(series_id, t, h, predict_model_row(state.models[h - 1], features)));
            }
            return rows;
        });
        return ForecastResult::from_predictions(collect_forecast_predictions(std::move(per_series)));
    }

    std::vector<ForecastPrediction> rows;
    reserve_forecast_rows(rows, series.size(), horizon);
    std::vector<std::vector<double>> features(series.size());
    std::vector<ForecastTimestamp> targets(series.size());
    // These loops run horizon-major, so rows come out horizon by horizon, series in order within
    // each, unlike the cpu path.
    for (std::uint64_t h = 1; h <= horizon; ++h) {
        for (std::size_t item = 0; item < series.size(); ++item) {
            base::check_interrupt();
            const auto& [series_id, history] = series[item];
            if (history->empty()) throw_invalid_input(fmt::format("series {} has no history", series_id));
            targets[item] = advance_forecast_timestamp(history->back().timestamp, frequency, h);
            features[item] = lag_feature_row(layout_, series_id, *history, targets[item]);
        }
        // One batched call per horizon gives one mean per series row of the matrix.
        const std::vector<double> means = state.models[h - 1].predict(FeatureMatrix::from_rows(features));
        for (std::size_t item = 0; item < series.size(); ++item) {
            rows.push_back(prediction(series[item].first, targets[item], h, means[item]));
        }
    }
    return ForecastResult::from_predictions(std::move(rows));
}

json::Value FerrolindeDirectForecaster::metadata() const {
    json::Value::Object object = boosted_lag_metadata(backend_, booster_, layout_, kModel);
    object.emplace("strategy", json::Value(multi_horizon_strategy_name(MultiHorizonStrategy::Direct)));
    // Horizon counts and training rows appear only once fitted. The strategy is always written as
    // direct.
    if (fitted_) add_horizon_metadata(object, fitted_->models.size(), fitted_->training_rows_by_horizon);
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
