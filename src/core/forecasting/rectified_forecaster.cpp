/*
 * Fits and predicts a forecaster that adds per-step corrections to a recursive lag baseline.
 * create selects the dense backend, builds the baseline with that backend's name and the feature
 * layout, then checks the fit horizon. fit validates the frame and fits a fresh baseline on the
 * whole frame. It then computes holdout baselines and trains one correction model per step from
 * them, assigning recursive_ and fitted_ only after every step has returned. predict takes the
 * baseline's forecasts and adds, to each, the output of the model for its horizon, run on the lag
 * features from the stored history at the prediction's timestamp.
 */
#include "core/forecasting/rectified_forecaster.hpp"

#include <fmt/format.h>

#include "base/interrupt.hpp"
#include "core/core_error.hpp"
#include "core/data/matrix.hpp"
#include "core/forecasting/direct_forecaster.hpp"
#include "core/forecasting/horizon_training.hpp"
#include "core/forecasting/lag_features/history_checks.hpp"
#include "core/forecasting/local/fitted_state.hpp"
#include "core/forecasting/local/per_series.hpp"
#include "core/forecasting/multi_horizon_rows.hpp"
#include "core/forecasting/predict_dispatch.hpp"
#include "core/forecasting/rectified_holdout.hpp"

namespace ferrolinde::core {

RectifiedRecursiveForecaster RectifiedRecursiveForecaster::create(LagFeatureConfig config, BoosterConfig booster,
                                                                  std::string_view backend,
                                                                  std::uint64_t fit_horizon) {
    // The selected backend's name is passed to the baseline, so baseline and corrections run on
    // the same backend.
    accelerator::BackendSelection selection = select_dense_backend(backend);
    FerrolindeLagForecaster recursive = FerrolindeLagForecaster::create(
        config, booster, LagTargetMode::level(), SampleWeightMode::uniform(), selection.selected);
    LagFeatureLayout layout = LagFeatureLayout::build(std::move(config));
    check_fit_horizon(fit_horizon);
    return RectifiedRecursiveForecaster(std::move(recursive), std::move(booster), std::move(layout),
                                        std::move(selection), fit_horizon);
}

// A fresh, unfitted copy of the baseline configuration, so a fit never touches the installed
// recursive_ until it completes.
FerrolindeLagForecaster RectifiedRecursiveForecaster::baseline_model() const {
    return FerrolindeLagForecaster::create(layout_.config(), booster_, LagTargetMode::level(),
                                           SampleWeightMode::uniform(), backend_.selected);
}

void RectifiedRecursiveForecaster::fit(const ForecastFrame& frame, std::uint64_t horizon) {
    check_multi_horizon_fit(frame, horizon, layout_.config(), kModel);

    FerrolindeLagForecaster baseline = baseline_model();
    baseline.fit(frame);
    // The holdout baselines supply the residuals the corrections learn; the baseline fitted just
    // above is the one used at prediction.
    HoldoutBaselines holdout = rectified_holdout_baselines(frame, layout_, booster_, horizon, backend_.selected);
    const HorizonFitContext context{frame, layout_, booster_, backend_.selected, holdout.baselines};
    std::vector<DirectHorizonModel> trained = train_rectified_horizons(context, horizon);

    Fitted state{frame, {}, {}, history_by_series(frame), holdout.validation_window};
    take_horizon_models(trained, state.models, state.training_rows_by_horizon);
    // Both members are assigned only after every throwing step above, so a failed fit leaves the
    // previous baseline and corrections in place.
    recursive_ = std::move(baseline);
    fitted_ = std::move(state);
}

void RectifiedRecursiveForecaster::refit_horizon(const ForecastFrame& frame, std::uint64_t horizon) {
    fit(frame, horizon);
    // The horizon changes only after fit returns, so a failed refit keeps the previous fit
    // horizon.
    fit_horizon_ = horizon;
}

void RectifiedRecursiveForecaster::check_forecast_horizon(std::uint64_t horizon) const {
    check_fitted_horizons(kHorizonLabel, fit_horizon_, horizon);
}

ForecastResult RectifiedRecursiveForecaster::predict(std::uint64_t horizon) const {
    check_predict_request(horizon, fitted_.has_value());
    const Fitted& state = *fitted_;
    // The limit is the number of trained correction models, which after refit_horizon equals the
    // fit horizon.
    check_fitted_horizons(kHorizonLabel, state.models.size(), horizon);
    const ForecastResult baseline = recursive_.predict(horizon);
    const std::vector<ForecastPrediction>& base = baseline.predictions();

    const auto feature_row = [&](const ForecastPrediction& prediction) {
        return lag_feature_row(layout_, prediction.series_id, series_history(state.history, prediction.series_id),
                               prediction.timestamp);
    };
    // Replaces the baseline's model name with this model's and adds the correction to the baseline
    // mean.
    const auto corrected = [&](const ForecastPrediction& prediction, double correction) {
        return ForecastPrediction{prediction.series_id, prediction.timestamp, prediction.horizon, std::string(kModel),
                                  correction + prediction.mean};
    };

    std::vector<ForecastPrediction> out;
    if (backend_.selected == "cpu") {
        // On "cpu", each prediction is corrected on its own, and the results keep the baseline's
        // item order.
        out = map_in_item_order<ForecastPrediction>(base.size(), [&](std::size_t index) {
            const ForecastPrediction& prediction = base[index];
            // Horizons are 1-based, so horizon 1 uses models[0].
            const double correction = predict_model_row(state.models[prediction.horizon - 1], feature_row(prediction));
            return corrected(prediction, correction);
        });
        return ForecastResult::from_predictions(std::move(out));
    }

    // Other backends batch by step: all rows of horizon h go to its model in one matrix. positions
    // maps the results back; for example, if items 0 and 2 have horizon 1, corrections[1] replaces
    // out[2].
    out = base;
    for (std::uint64_t h = 1; h <= horizon; ++h) {
        std::vector<std::size_t> positions;
        std::vector<std::vector<double>> rows;
        for (std::size_t index = 0; index < base.size(); ++index) {
            if (base[index].horizon != h) continue;
            base::check_interrupt();
            positions.push_back(index);
            rows.push_back(feature_row(base[index]));
        }
        // A step with no predictions trains no batch and is skipped.
        if (positions.empty()) continue;
        const std::vector<double> corrections = state.models[h - 1].predict(FeatureMatrix::from_rows(rows));
        for (std::size_t item = 0; item < positions.size(); ++item) {
            out[positions[item]] = corrected(base[positions[item]], corrections[item]);
        }
    }
    return ForecastResult::from_predictions(std::move(out));
}

json::Value RectifiedRecursiveForecaster::metadata() const {
    json::Value::Object object = boosted_lag_metadata(backend_, booster_, layout_, kModel);
    object.emplace("recursive", recursive_.metadata());
    object.emplace("strategy", json::Value(multi_horizon_strategy_name(MultiHorizonStrategy::RectifiedRecursive)));
    // Horizon counts, training rows and the validation window exist only after a fit, so an
    // unfitted model reports configuration alone.
    if (fitted_) {
        add_horizon_metadata(object, fitted_->models.size(), fitted_->training_rows_by_horizon);
        object.emplace("validation_window", json::Value(fitted_->validation_window));
    }
    return json::Value(std::move(object));
}

}  // namespace ferrolinde::core
