#pragma once

// The whole record of a neural panel forecaster: its configuration and everything its fit learned.
// It is saved as one JSON text with the 31 keys in declaration order (config first, train_cutoff
// last), indented two spaces per level. Reading takes the keys in any order or an array of the 31
// values; eleven keys are required, the optional ones read null as absent, and a null in a number
// field reads back as NaN (the writer's form of a non-finite number), which the state check then
// refuses wherever a forecast would use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forecasting/frame_json.hpp"
#include "core/forecasting/json_kinds.hpp"
#include "neural/forecasting/mlp_state.hpp"
#include "neural/forecasting/panel_config.hpp"
#include "neural/forecasting/standard_scaler.hpp"

namespace ferrolinde::neural {

struct NeuralPanelModel {
    NeuralPanelConfig config;
    std::optional<StandardScaler> scaler;
    std::optional<core::ForecastFrequency> frequency;  // present once fitted
    NameMap<core::ForecastRow> last_rows;
    NameMap<std::vector<core::ForecastRow>> fitted_rows;
    std::vector<std::string> series_ids;  // frame order
    double global_level = 0.0;
    double global_slope = 0.0;
    NameMap<double> local_levels;
    NameMap<double> local_slopes;
    NameMap<std::uint64_t> series_lengths;
    std::vector<double> trend_changepoints;
    std::vector<double> global_trend_coefficients;  // intercept, slope, one hinge per changepoint
    NameMap<std::vector<double>> local_trend_coefficients;
    NameMap<std::vector<double>> target_tails;  // scaled
    NameMap<NameMap<std::vector<double>>> lagged_covariate_tails;
    std::vector<double> ar_weights;          // seed-derived, stored for the record, not used by forecasts
    NameMap<double> covariate_weights;       // seed-derived, likewise
    NameMap<double> feature_weights;
    NameMap<NameMap<double>> local_feature_weights;
    std::optional<MlpState> ar_net;
    std::optional<MlpState> covar_net;
    std::vector<double> quantile_output_order;
    std::vector<double> quantile_residual_diffs;
    NameMap<double> future_regressor_weights;  // seed-derived, likewise
    std::vector<std::string> feature_schema;
    std::vector<FutureFeatureSpec> future_feature_specs;
    std::vector<double> feature_weight_values;
    NameMap<std::vector<double>> local_feature_weight_values;
    NameMap<NameMap<double>> static_future_covariates;
    std::optional<std::string> train_cutoff;

    bool operator==(const NeuralPanelModel&) const = default;
};

// The first field, in declaration order, holding a non-finite number that a forecast or a
// decomposition would use (rows, trend, tails, feature weights, networks, static covariates);
// nothing when there is none. The seed-derived weights and the quantile offsets (a NaN offset
// falls back to the spread rule) are not examined.
std::optional<std::string_view> unusable_panel_field(const NeuralPanelModel& model);

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

template <>
struct Codec<neural::NeuralPanelModel> {
    using M = neural::NeuralPanelModel;
    static constexpr auto record = json::record<M>(
        "NeuralPanelForecaster", field("config", &M::config), field("scaler", &M::scaler),
        field("frequency", &M::frequency), field("last_rows", &M::last_rows),
        field("fitted_rows", &M::fitted_rows).defaulted(), field("series_ids", &M::series_ids),
        field("global_level", &M::global_level), field("global_slope", &M::global_slope),
        field("local_levels", &M::local_levels), field("local_slopes", &M::local_slopes),
        field("series_lengths", &M::series_lengths).defaulted(),
        field("trend_changepoints", &M::trend_changepoints).defaulted(),
        field("global_trend_coefficients", &M::global_trend_coefficients).defaulted(),
        field("local_trend_coefficients", &M::local_trend_coefficients).defaulted(),
        field("target_tails", &M::target_tails).defaulted(),
        field("lagged_covariate_tails", &M::lagged_covariate_tails).defaulted(), field("ar_weights", &M::ar_weights),
        field("covariate_weights", &M::covariate_weights), field("feature_weights", &M::feature_weights).defaulted(),
        field("local_feature_weights", &M::local_feature_weights).defaulted(),
        field("ar_net", &M::ar_net).defaulted(), field("covar_net", &M::covar_net).defaulted(),
        field("quantile_output_order", &M::quantile_output_order).defaulted(),
        field("quantile_residual_diffs", &M::quantile_residual_diffs).defaulted(),
        field("future_regressor_weights", &M::future_regressor_weights), field("feature_schema", &M::feature_schema),
        field("future_feature_specs", &M::future_feature_specs).defaulted(),
        field("feature_weight_values", &M::feature_weight_values).defaulted(),
        field("local_feature_weight_values", &M::local_feature_weight_values).defaulted(),
        field("static_future_covariates", &M::static_future_covariates).defaulted(),
        field("train_cutoff", &M::train_cutoff));
};

}  // namespace ferrolinde::json
