// PiecewiseLinearSeasonalForecaster: the Python class of the piecewise-linear seasonal model. Its
// constructor turns 49 keyword options into one configuration (converted in keyword order, then the
// levels, the option texts and the structured rows checked in a fixed order), and the model saves
// itself whole as a JSON artifact. The prediction and document methods live in piecewise_outputs.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/piecewise/forecaster.hpp"
#include "core/forecasting/piecewise_artifact_json.hpp"
#include "py/forecasting/piecewise_family.hpp"
#include "py/forecasting/piecewise_options.hpp"
#include "py/forecasting/piecewise_outputs.hpp"
#include "py/forecasting/piecewise_rows.hpp"
#include "py/forecasting/statistical_classes.hpp"
#include "py/kit/classes.hpp"
#include "py/kit/options.hpp"

namespace ferrolinde::py::forecasting {

namespace {

using Model = core::PiecewiseLinearSeasonalForecaster;

// Turns a converter into one that also accepts None. kit::optional(convert) yields an optional,
// and None becomes a default-constructed value of the converter's result type. For example,
// changepoint_timestamps=None becomes an empty vector and events=None an empty row list, so the
// later steps need no separate absent case.
template <class Convert>
auto map_option(Convert convert) {
    // The result type is deduced by invoking convert with a Borrowed, so the default always
    // matches what the converter returns.
    return [convert](kit::Borrowed object) { return kit::optional(convert)(object).value_or(std::invoke_result_t<Convert, kit::Borrowed>{}); };
}

// The options exactly as converted, before the checks of the constructor's later steps.
struct RawOptions {
    // Text options such as growth, component_mode, regressor_standardization,
    // trend_uncertainty_policy and fit_loss are kept as strings here and parsed only in
    // make_piecewise.
    std::string growth;
    std::string component_mode;
    std::uint64_t changepoints;
    double changepoint_range;
    // Kept as text; piecewise_timestamps turns them into timestamps after the level checks.
    std::vector<std::string> changepoint_timestamps;
    std::uint64_t yearly_fourier_order;
    std::uint64_t weekly_fourier_order;
    std::uint64_t daily_fourier_order;
    bool auto_yearly_seasonality;
    bool auto_weekly_seasonality;
    bool auto_daily_seasonality;
    // Rows as converted by to_seasonality_row, turned into the configuration's seasonalities by
    // piecewise_seasonalities.
    std::vector<PiecewiseSeasonalityRow> custom_seasonalities;
    double changepoint_l2_regularization;
    double changepoint_l1_regularization;
    double seasonality_l2_regularization;
    // These three stay optional all the way into the configuration; None is not replaced by a
    // number here.
    std::optional<double> yearly_l2_regularization;
    std::optional<double> weekly_l2_regularization;
    std::optional<double> daily_l2_regularization;
    double event_l2_regularization;
    double regressor_l2_regularization;
    // Built by to_strength_map from a dict of name to float; None gives an empty map.
    core::PiecewiseNameMap<double> event_l2_regularization_by_name;
    core::PiecewiseNameMap<double> regressor_l2_regularization_by_name;
    std::vector<PiecewiseEventRow> events;
    // Optional, unlike component_mode: when it is absent, config.event_mode keeps its own default.
    std::optional<std::string> event_mode;
    std::vector<std::string> extra_regressors;
    // Mode texts per regressor name, each parsed separately in make_piecewise.
    core::PiecewiseNameMap<std::string> regressor_modes;
    core::PiecewiseNameMap<std::int8_t> extra_regressor_monotonic_constraints;
    std::string regressor_standardization;
    core::PiecewiseFutureRegressors future_regressors;
    core::PiecewiseNameMap<core::PiecewiseFutureRegressors> future_regressors_by_series;
    core::PiecewiseStepMultipliers trend_adjustments;
    core::PiecewiseNameMap<core::PiecewiseStepMultipliers> trend_adjustments_by_series;
    std::uint64_t residual_shock_window;
    double residual_shock_scale;
    double residual_shock_decay;
    // Read from the prediction_interval_levels keyword. None is kept here so check_interval_levels
    // sees it, and it becomes an empty vector only in the configuration.
    std::optional<std::vector<double>> interval_levels;
    std::optional<std::vector<double>> quantile_levels;
    std::uint64_t uncertainty_samples;
    std::string trend_uncertainty_policy;
    double trend_uncertainty_scale;
    double coefficient_uncertainty_scale;
    std::uint64_t uncertainty_seed;
    // The cap is optional and passed through as it is, whereas floor always has a value.
    std::optional<double> cap;
    double floor;
    std::optional<std::string> cap_regressor;
    std::optional<std::string> floor_regressor;
    std::string fit_loss;
    double huber_delta;
    std::uint64_t irls_iterations;
};

// Reads each keyword in the order the fields are declared; the first conversion that fails ends
// the call before any later keyword is read.
RawOptions convert_options(kit::Call& call) {
    RawOptions o;
    o.growth = call.get("growth", kit::to_str);
    o.component_mode = call.get("component_mode", kit::to_str);
    o.changepoints = call.get("changepoints", kit::to_u64);
    o.changepoint_range = call.get("changepoint_range", kit::to_f64);
    o.changepoint_timestamps = call.get("changepoint_timestamps", map_option(kit::to_str_list));
    o.yearly_fourier_order = call.get("yearly_fourier_order", kit::to_u64);
    o.weekly_fourier_order = call.get("weekly_fourier_order", kit::to_u64);
    o.daily_fourier_order = call.get("daily_fourier_order", kit::to_u64);
    o.auto_yearly_seasonality = call.get("auto_yearly_seasonality", kit::to_bool);
    o.auto_weekly_seasonality = call.get("auto_weekly_seasonality", kit::to_bool);
    o.auto_daily_seasonality = call.get("auto_daily_seasonality", kit::to_bool);
    // Each list entry goes through to_seasonality_row; None gives an empty list through
    // map_option.
    o.custom_seasonalities = call.get("custom_seasonalities", map_option(kit::list_of(to_seasonality_row)));
    o.changepoint_l2_regularization = call.get("changepoint_l2_regularization", kit::to_f64);
    o.changepoint_l1_regularization = call.get("changepoint_l1_regularization", kit::to_f64);
    o.seasonality_l2_regularization = call.get("seasonality_l2_regularization", kit::to_f64);
    o.yearly_l2_regularization = call.get("yearly_l2_regularization", kit::optional(kit::to_f64));
    o.weekly_l2_regularization = call.get("weekly_l2_regularization", kit::optional(kit::to_f64));
    o.daily_l2_regularization = call.get("daily_l2_regularization", kit::optional(kit::to_f64));
    o.event_l2_regularization = call.get("event_l2_regularization", kit::to_f64);
    o.regressor_l2_regularization = call.get("regressor_l2_regularization", kit::to_f64);
    // One lambda serves both by-name strength maps: a str-to-float dict is converted by dict_of
    // and then handed to name_map.
    auto to_strength_map = [](kit::Borrowed object) { return name_map(kit::dict_of(kit::to_str, kit::to_f64)(object)); };
    o.event_l2_regularization_by_name = call.get("event_l2_regularization_by_name", map_option(to_strength_map));
    o.regressor_l2_regularization_by_name = call.get("regressor_l2_regularization_by_name", map_option(to_strength_map));
    o.events = call.get("events", map_option(kit::list_of(to_event_row)));
    o.event_mode = call.get("event_mode", kit::optional(kit::to_str));
    o.extra_regressors = call.get("extra_regressors", map_option(kit::to_str_list));
    // Modes are read as plain text here; whether each one is a valid mode is checked only in
    // make_piecewise.
    o.regressor_modes = call.get("regressor_modes", map_option([](kit::Borrowed object) {
                                     return name_map(kit::dict_of(kit::to_str, kit::to_str)(object));
                                 }));
    o.extra_regressor_monotonic_constraints =
        call.get("extra_regressor_monotonic_constraints",
                 map_option([](kit::Borrowed object) { return name_map(kit::dict_of(kit::to_str, to_i8)(object)); }));
    o.regressor_standardization = call.get("regressor_standardization", kit::to_str);
    o.future_regressors = call.get("future_regressors", map_option(to_future_table));
    o.future_regressors_by_series = call.get("future_regressors_by_series", map_option(to_series_future_tables));
    o.trend_adjustments = call.get("trend_adjustments", map_option(to_step_map));
    o.trend_adjustments_by_series = call.get("trend_adjustments_by_series", map_option(to_series_step_maps));
    o.residual_shock_window = call.get("residual_shock_window", kit::to_u64);
    o.residual_shock_scale = call.get("residual_shock_scale", kit::to_f64);
    o.residual_shock_decay = call.get("residual_shock_decay", kit::to_f64);
    // The keyword and the field differ: prediction_interval_levels fills interval_levels.
    o.interval_levels = call.get("prediction_interval_levels", kit::optional(kit::to_f64_list));
    o.quantile_levels = call.get("quantile_levels", kit::optional(kit::to_f64_list));
    o.uncertainty_samples = call.get("uncertainty_samples", kit::to_u64);
    o.trend_uncertainty_policy = call.get("trend_uncertainty_policy", kit::to_str);
    o.trend_uncertainty_scale = call.get("trend_uncertainty_scale", kit::to_f64);
    o.coefficient_uncertainty_scale = call.get("coefficient_uncertainty_scale", kit::to_f64);
    o.uncertainty_seed = call.get("uncertainty_seed", kit::to_u64);
    o.cap = call.get("cap", kit::optional(kit::to_f64));
    o.floor = call.get("floor", kit::to_f64);
    o.cap_regressor = call.get("cap_regressor", kit::optional(kit::to_str));
    o.floor_regressor = call.get("floor_regressor", kit::optional(kit::to_str));
    o.fit_loss = call.get("fit_loss", kit::to_str);
    o.huber_delta = call.get("huber_delta", kit::to_f64);
    o.irls_iterations = call.get("irls_iterations", kit::to_u64);
    return o;
}

// Builds the model in fixed steps. It converts every keyword, checks the interval then the
// quantile levels, parses the option texts and structured rows, copies the plain values, and hands
// the configuration to Model::create. This order decides which error a call with several bad
// options reports: with both growth and fit_loss invalid, the growth text fails first.
Model make_piecewise(kit::Call& call) {
    RawOptions o = convert_options(call);
    check_interval_levels(o.interval_levels);
    check_interval_levels(o.quantile_levels);

    core::PiecewiseLinearSeasonalConfig config;
    // Option texts are parsed only after both level checks, so an invalid level list is reported
    // even when growth is also invalid.
    config.growth = parse_growth(o.growth);
    // parse_component_mode serves component_mode, event_mode and each regressor mode alike.
    config.component_mode = kit::parse_component_mode(o.component_mode);
    config.fit_loss = parse_fit_loss(o.fit_loss);
    config.changepoint_timestamps = piecewise_timestamps(o.changepoint_timestamps);
    config.custom_seasonalities = piecewise_seasonalities(std::move(o.custom_seasonalities));
    config.events = piecewise_events(std::move(o.events));
    // Left untouched when event_mode is None, so the configuration's own default applies.
    if (o.event_mode) config.event_mode = kit::parse_component_mode(*o.event_mode);
    // Each entry is parsed separately; the first invalid mode text met in map iteration order ends
    // construction.
    for (const auto& [name, text] : o.regressor_modes) {
        config.regressor_modes.emplace(name, kit::parse_component_mode(text));
    }
    config.regressor_standardization = parse_regressor_standardization(o.regressor_standardization);
    config.trend_uncertainty_policy = parse_trend_uncertainty_policy(o.trend_uncertainty_policy);

    // From here on, this function copies the values without checks; the maps and rows are moved
    // because o is not used again.
    config.huber_delta = o.huber_delta;
    config.irls_iterations = o.irls_iterations;
    config.changepoints = o.changepoints;
    config.changepoint_range = o.changepoint_range;
    config.yearly_fourier_order = o.yearly_fourier_order;
    config.weekly_fourier_order = o.weekly_fourier_order;
    config.daily_fourier_order = o.daily_fourier_order;
    config.auto_yearly_seasonality = o.auto_yearly_seasonality;
    config.auto_weekly_seasonality = o.auto_weekly_seasonality;
    config.auto_daily_seasonality = o.auto_daily_seasonality;
    config.changepoint_l2_regularization = o.changepoint_l2_regularization;
    config.changepoint_l1_regularization = o.changepoint_l1_regularization;
    config.seasonality_l2_regularization = o.seasonality_l2_regularization;
    config.yearly_l2_regularization = o.yearly_l2_regularization;
    config.weekly_l2_regularization = o.weekly_l2_regularization;
    config.daily_l2_regularization = o.daily_l2_regularization;
    config.event_l2_regularization = o.event_l2_regularization;
    config.regressor_l2_regularization = o.regressor_l2_regularization;
    config.event_l2_regularization_by_name = std::move(o.event_l2_regularization_by_name);
    config.regressor_l2_regularization_by_name = std::move(o.regressor_l2_regularization_by_name);
    config.extra_regressors = std::move(o.extra_regressors);
    config.extra_regressor_monotonic_constraints = std::move(o.extra_regressor_monotonic_constraints);
    config.future_regressors = std::move(o.future_regressors);
    config.future_regressors_by_series = std::move(o.future_regressors_by_series);
    config.trend_adjustments = std::move(o.trend_adjustments);
    config.trend_adjustments_by_series = std::move(o.trend_adjustments_by_series);
    config.residual_shock_window = o.residual_shock_window;
    config.residual_shock_scale = o.residual_shock_scale;
    config.residual_shock_decay = o.residual_shock_decay;
    // None becomes an empty vector; moving the optional lets value_or move the vector instead of
    // copying it.
    config.interval_levels = std::move(o.interval_levels).value_or(std::vector<double>{});
    config.quantile_levels = std::move(o.quantile_levels).value_or(std::vector<double>{});
    config.uncertainty_samples = o.uncertainty_samples;
    config.trend_uncertainty_scale = o.trend_uncertainty_scale;
    config.coefficient_uncertainty_scale = o.coefficient_uncertainty_scale;
    config.uncertainty_seed = o.uncertainty_seed;
    config.cap = o.cap;
    config.floor = o.floor;
    config.cap_regressor = std::move(o.cap_regressor);
    config.floor_regressor = std::move(o.floor_regressor);
    // create receives the finished configuration by move.
    return Model::create(std::move(config));
}

// The whole model is serialised as its artifact JSON without the interpreter lock; only the string
// conversion needs the lock.
kit::Owned to_json(const Model& model) {
    std::string text = kit::without_gil([&] { return model.to_artifact_json(); });
    return kit::to_py(text);
}

// A class method: the text is read with the lock held, parsed into a model without it, and the new
// model is then wrapped.
kit::Owned from_json(kit::Call& call) {
    const std::string text = call.get("value", kit::to_str);
    Model model = kit::without_gil([&] { return Model::from_artifact_json(text); });
    return kit::wrap(std::move(model));
}

// Documentation body attached to the class by register_piecewise_class through documentation_body.
constexpr std::string_view kClassNotes =
    "Piecewise-linear seasonal forecaster: a per-series linear model over a trend with changepoints\n"
    "(linear, flat or logistic growth), Fourier and custom seasonalities, events and extra regressors,\n"
    "fitted by penalised, optionally Huber-reweighted least squares.\n"
    "\n"
    "fit replaces the configuration by its effective form: automatic yearly, weekly and daily Fourier\n"
    "orders that are 0 become 10, 3 and 4 when the data's span allows. A later fit starts from that\n"
    "stored configuration, whose automatic orders are then no longer 0 and are not recomputed.\n"
    "\n"
    "A custom seasonality, event_mode or regressor_modes entry set to multiplicative while\n"
    "component_mode stays additive still runs the trend prefit, and a failure of that prefit ends the\n"
    "fit; only component_mode='multiplicative' scales multiplicative components by the trend.\n";

}  // namespace

// fit and metadata_json come from the shared statistical templates, and the prediction and
// document methods from piecewise_outputs. to_json and from_json form the artifact round trip.
void register_piecewise_class(kit::ModuleBuilder& module) {
    module.add_class(kit::ClassBuilder<Model>("PiecewiseLinearSeasonalForecaster")
                         .constructor<make_piecewise>()
                         .documentation_body(kClassNotes)
                         .method<fit_model<Model>>("fit", "frame")
                         .method<piecewise_predict>(
                             "predict",
                             "horizon, future_regressors=None, future_regressors_by_series=None, "
                             "prediction_interval_levels=None, uncertainty_samples=None, trend_adjustments=None, "
                             "trend_adjustments_by_series=None, future_timestamps=None, future_timestamps_by_series=None")
                         .method<model_metadata_json<Model>>("metadata_json")
                         .method<to_json>("to_json")
                         .method<piecewise_components_json>(
                             "components_json",
                             "horizon, future_regressors=None, future_regressors_by_series=None, trend_adjustments=None, "
                             "trend_adjustments_by_series=None")
                         .method<piecewise_history_components_json>("history_components_json")
                         .method<piecewise_samples_json>(
                             "samples_json",
                             "horizon, future_regressors=None, future_regressors_by_series=None, uncertainty_samples=None, "
                             "trend_adjustments=None, trend_adjustments_by_series=None")
                         .method<piecewise_quantiles_json>(
                             "quantiles_json",
                             "horizon, quantile_levels=None, future_regressors=None, future_regressors_by_series=None, "
                             "uncertainty_samples=None, trend_adjustments=None, trend_adjustments_by_series=None")
                         .class_method<from_json>("from_json", "value"));
}

}  // namespace ferrolinde::py::forecasting
