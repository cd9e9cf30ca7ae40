// The metadata report of the neural panel forecaster: a generic value (every object's keys sorted)
// built from the configuration and the fitted state; unfitted forecasters report empty parameters.

#include "json/json.hpp"
#include "neural/forecasting/neural_panel.hpp"
#include "neural/forecasting/panel_values.hpp"

namespace ferrolinde::neural {

namespace {

json::Value network_value(const std::optional<MlpState>& network) {
    return network ? json::to_value(*network) : json::Value(nullptr);
}

// Thin adapters so object_of can convert each value of a name map: `number` for a map of doubles,
// `numbers` for a map of vectors, and `number_map` for one more level of nesting.
json::Value number(double value) { return json::Value(value); }
json::Value numbers(const std::vector<double>& values) { return number_array(values); }
json::Value number_map(const NameMap<double>& map) { return object_of(map, number); }

// Some report keys differ from the model's field names: "lagged_regressor_weights" holds
// covariate_weights, "local_nonstationary_feature_weights" holds local_feature_weights and
// "nonstationary_feature_weights" holds feature_weights. An unfitted record still yields every
// key, with empty arrays and objects and null networks.
json::Value component_params(const NeuralPanelModel& model) {
    json::Value::Object params;
    params.emplace("ar_net", network_value(model.ar_net));
    params.emplace("ar_weights", number_array(model.ar_weights));
    params.emplace("covar_net", network_value(model.covar_net));
    params.emplace("future_regressor_weights", number_map(model.future_regressor_weights));
    params.emplace("global_level", model.global_level);
    params.emplace("global_slope", model.global_slope);
    params.emplace("global_trend_coefficients", number_array(model.global_trend_coefficients));
    params.emplace("lagged_regressor_weights", number_map(model.covariate_weights));
    params.emplace("local_levels", number_map(model.local_levels));
    params.emplace("local_nonstationary_feature_weights", object_of(model.local_feature_weights, number_map));
    params.emplace("local_slopes", number_map(model.local_slopes));
    params.emplace("local_trend_coefficients", object_of(model.local_trend_coefficients, numbers));
    params.emplace("nonstationary_feature_weights", number_map(model.feature_weights));
    params.emplace("quantile_output_order", number_array(model.quantile_output_order));
    params.emplace("quantile_residual_diffs", number_array(model.quantile_residual_diffs));
    // Series lengths stay unsigned integers in the report rather than being converted to doubles
    // like the other per-series values.
    params.emplace("series_lengths",
                   object_of(model.series_lengths, [](std::uint64_t length) { return json::Value(length); }));
    params.emplace("target_tails", object_of(model.target_tails, numbers));
    params.emplace("trend_changepoints", number_array(model.trend_changepoints));
    return json::Value(std::move(params));
}

}  // namespace

// With a fitted scaler, "normalization" reports its mean as "center" and its scale. Without one it
// is null, so readers can tell an unfitted forecaster apart.
json::Value NeuralPanelForecaster::metadata_json() const {
    const NeuralPanelModel& model = model_;
    const NeuralPanelConfig& config = model.config;
    json::Value::Object report;
    report.emplace("model", std::string(kNeuralPanelModelKey));
    report.emplace("config", config_value(config));
    if (model.scaler) {
        json::Value::Object normalization;
        normalization.emplace("center", model.scaler->mean);
        normalization.emplace("scale", model.scaler->scale);
        report.emplace("normalization", std::move(normalization));
    } else {
        report.emplace("normalization", nullptr);
    }
    report.emplace("component_params", component_params(model));
    report.emplace("quantiles", number_array(config.quantiles));
    report.emplace("series_id_map", text_array(model.series_ids));
    // "changepoints" is the configured n_changepoints count. The fitted changepoint positions
    // appear under component_params as trend_changepoints.
    report.emplace("changepoints", config.n_changepoints);
    report.emplace("feature_schema", text_array(model.feature_schema));
    report.emplace("static_future_covariates", object_of(model.static_future_covariates, number_map));
    json::Value::Object lag_config;
    // Each lagged regressor is reported with its own lag count, kept as an integer.
    lag_config.emplace("lagged_regressors",
                       object_of(config.lagged_regressors, [](std::uint64_t lags) { return json::Value(lags); }));
    lag_config.emplace("n_lags", config.n_lags);
    report.emplace("lag_config", std::move(lag_config));
    report.emplace("seed", config.seed);
    // An unset cutoff is written as null rather than left out, so the key is always present.
    report.emplace("train_cutoff", model.train_cutoff ? json::Value(*model.train_cutoff) : json::Value(nullptr));
    return json::Value(std::move(report));
}

}  // namespace ferrolinde::neural
