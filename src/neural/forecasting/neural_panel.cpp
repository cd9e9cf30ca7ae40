/*
 * A forecaster over the neural panel record. create checks and normalises the configuration into
 * an unfitted model. fit builds a whole new record from the stored configuration and the frame,
 * then swaps it in. The predict methods and quantiles_json run panel_forecast over the stored
 * record: predictions keep only the median slot of each step, while quantiles_json writes every
 * level. A NeuralError raised while fitting reaches the caller as a CoreError invalid input
 * carrying the same message.
 */
#include "neural/forecasting/neural_panel.hpp"

#include "core/core_error.hpp"
#include "json/json.hpp"
#include "neural/forecasting/panel_fit.hpp"
#include "neural/forecasting/panel_forecast.hpp"
#include "neural/forecasting/panel_quantiles.hpp"
#include "neural/forecasting/panel_terms.hpp"
#include "neural/forecasting/panel_values.hpp"
#include "neural/neural_error.hpp"

namespace ferrolinde::neural {

NeuralPanelForecaster NeuralPanelForecaster::create(NeuralPanelConfig config) {
    // validate takes the config by reference and rewrites its quantiles (median added, sorted,
    // duplicates dropped), so it has to run before the config is moved into the model.
    NeuralPanelConfig::validate(config);
    NeuralPanelModel model;
    model.config = std::move(config);
    return NeuralPanelForecaster(std::move(model));
}

void NeuralPanelForecaster::fit(const core::ForecastFrame& frame) {
    NeuralPanelModel fitted;
    try {
        // Only the stored configuration and the frame reach the fit, so nothing learned by an
        // earlier fit takes part in the new record.
        fitted = fit_panel_model(model_.config, frame);
    } catch (const NeuralError& error) {
        throw core::CoreError::invalid_input(error.what());
    }
    model_ = std::move(fitted);
}

core::ForecastResult NeuralPanelForecaster::predict(std::uint64_t horizon) const {
    // The horizon is checked before the fitted state, so an unfitted forecaster asked for horizon
    // 0 reports the horizon error. The fitted test looks only at frequency, unlike is_fitted,
    // which also needs the scaler.
    if (horizon == 0) core::throw_invalid_input(std::string(kHorizonMustBePositive));
    if (!model_.frequency) core::throw_invalid_input(std::string(kNeuralPanelNotFitted));
    // panel_forecast yields every quantile of every step. median_index finds 0.5 among the
    // normalised levels, which validate always adds, and forecast_medians keeps that value for
    // each step.
    return forecast_medians(panel_forecast(model_, horizon, nullptr), median_index(model_.config.quantiles),
                            kNeuralPanelModelKey);
}

core::ForecastResult NeuralPanelForecaster::predict_with_known_future(std::uint64_t horizon,
                                                                      const KnownFutureCovariates& known) const {
    if (horizon == 0) core::throw_invalid_input(std::string(kHorizonMustBePositive));
    if (!model_.frequency) core::throw_invalid_input(std::string(kNeuralPanelNotFitted));
    // Same path as predict, except that the known covariates are passed by address so
    // panel_forecast can look up each future step; the map is only used during the call.
    return forecast_medians(panel_forecast(model_, horizon, &known), median_index(model_.config.quantiles),
                            kNeuralPanelModelKey);
}

std::string NeuralPanelForecaster::quantiles_json(std::uint64_t horizon) const {
    const PanelQuantileForecast forecast = panel_forecast(model_, horizon, nullptr);
    json::Value::Object series;
    for (const auto& [series_id, steps] : forecast) {
        json::Value::Array rows;
        rows.reserve(steps.size());
        // Each step becomes one array of its quantile values and no timestamp is written, so an
        // entry's zero-based position is its horizon minus one.
        for (const PanelForecastStep& step : steps) rows.push_back(number_array(step.quantiles));
        series.emplace(series_id, std::move(rows));
    }
    json::Value::Object document;
    document.emplace("quantile_levels", number_array(model_.config.quantiles));
    document.emplace("series", std::move(series));
    return json::to_text(json::Value(std::move(document)), json::Style::Indented);
}

std::string NeuralPanelForecaster::history_components_json() const {
    // Only serialises the decomposition; its fitted checks and errors are those of
    // history_components.
    return json::to_text(history_components(), json::Style::Indented);
}

double NeuralPanelForecaster::trend_value(std::string_view series_id, std::uint64_t position) const {
    return neural::trend_value(model_, series_id, position);
}

std::unique_ptr<core::Forecaster> NeuralPanelForecaster::clone() const {
    // Copy-constructs, so the clone holds its own copy of the configuration and of any fitted
    // record.
    return std::make_unique<NeuralPanelForecaster>(*this);
}

}  // namespace ferrolinde::neural
