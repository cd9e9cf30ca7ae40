/*
 * Turns the Python constructor arguments of the neural panel forecasters into a NeuralPanelConfig
 * in two passes. convert_panel_options only converts each argument to a native value, so texts
 * such as "mse" or "glocal" stay as strings in PanelOptions. build_neural_panel_config then parses
 * those texts with the parse_* functions, which share refuse for their ValueError, and asks the
 * accelerator for a dense backend. Optional maps and layer lists given as None leave the config
 * fields as the default-constructed record holds them. Quantiles are the one exception: None
 * becomes the single median 0.5.
 */
#include "py/neural/panel_options.hpp"

#include <fmt/format.h>

#include <utility>

#include "accelerator/backend.hpp"
#include "py/kit/convert.hpp"
#include "py/kit/options.hpp"
#include "py/utility/tuple_arguments.hpp"

namespace ferrolinde::py::neural_panel {

namespace {

using neural::NeuralPanelComponentMode;
using neural::NeuralPanelGlobalLocalMode;
using neural::NeuralPanelLoss;
using neural::NeuralPanelTrend;

// Named function form of kit::to_integer<std::int32_t>, so it can be passed as the element
// converter of kit::list_of for the event lists.
std::int32_t to_i32(kit::Borrowed object) { return kit::to_integer<std::int32_t>(object); }

// Because this is [[noreturn]], each parse function can end with a call to it and needs no return
// after the last accepted text. Example message: unknown NeuralPanel loss followed by the quoted
// text.
[[noreturn]] void refuse(std::string_view what, std::string_view text) {
    kit::throw_value_error(fmt::format("unknown NeuralPanel {} {}", what, kit::quoted(text)));
}

// The input is a std::map, so its keys are unique and arrive in ascending order; each value is
// moved into the NameMap.
template <class V>
neural::NameMap<V> to_name_map(std::map<std::string, V> map) {
    neural::NameMap<V> out;
    for (auto& [name, value] : map) out.insert_or_assign(name, std::move(value));
    return out;
}

}  // namespace

// Each read converts one named parameter and raises at once on failure. Nothing is parsed or
// range-checked here.
PanelOptions convert_panel_options(const kit::Call& call) {
    PanelOptions options;
    options.n_lags = call.get("n_lags", kit::to_u64);
    options.n_forecasts = call.get("n_forecasts", kit::to_u64);
    // None stays nullopt here; build_neural_panel_config later replaces it with {0.5}.
    options.quantiles = call.get("quantiles", kit::optional(kit::to_f64_list));
    options.trend = call.get("trend", kit::to_str);
    options.n_changepoints = call.get("n_changepoints", kit::to_u64);
    options.changepoints_range = call.get("changepoints_range", kit::to_f64);
    options.daily_fourier_order = call.get("daily_fourier_order", kit::to_u64);
    options.weekly_fourier_order = call.get("weekly_fourier_order", kit::to_u64);
    options.yearly_fourier_order = call.get("yearly_fourier_order", kit::to_u64);
    // Each element must be a 4-tuple: the name, a float period, an unsigned order, and a condition
    // string or None.
    options.custom_seasonalities = call.get(
        "custom_seasonalities",
        kit::optional(kit::list_of(rows::tuple_of(kit::to_str, kit::to_f64, kit::to_u64, kit::to_optional_str))));
    options.seasonality_mode = call.get("seasonality_mode", kit::to_str);
    // Maps each event name to a list of 32-bit integers.
    options.events = call.get("events", kit::optional(kit::dict_of(kit::to_str, kit::list_of(to_i32))));
    options.event_mode = call.get("event_mode", kit::to_str);
    options.future_regressors = call.get("future_regressors", kit::optional(kit::dict_of(kit::to_str, kit::to_str)));
    options.lagged_regressors = call.get("lagged_regressors", kit::optional(kit::dict_of(kit::to_str, kit::to_u64)));
    options.ar_layers = call.get("ar_layers", kit::optional(kit::list_of(kit::to_u64)));
    options.lagged_reg_layers = call.get("lagged_reg_layers", kit::optional(kit::list_of(kit::to_u64)));
    options.trend_mode = call.get("trend_mode", kit::to_str);
    options.seasonality_global_local = call.get("seasonality_global_local", kit::to_str);
    options.event_global_local = call.get("event_global_local", kit::to_str);
    options.regressor_global_local = call.get("regressor_global_local", kit::to_str);
    options.local_l2 = call.get("local_l2", kit::to_f64);
    options.seed = call.get("seed", kit::to_u64);
    options.loss = call.get("loss", kit::to_str);
    options.epochs = call.get("epochs", kit::to_u64);
    options.learning_rate = call.get("learning_rate", kit::to_f64);
    options.weight_decay = call.get("weight_decay", kit::to_f64);
    options.newer_sample_weight = call.get("newer_sample_weight", kit::to_bool);
    // None stays nullopt, which later lets the accelerator choose the backend itself.
    options.backend = call.get("backend", kit::to_optional_str);
    return options;
}

// Both "piecewise_linear" and "linear" give PiecewiseLinear, and "off" and "none" both give Off.
// Matching is exact, so "Linear" raises.
NeuralPanelTrend parse_neural_panel_trend(std::string_view text) {
    if (text == "piecewise_linear" || text == "linear") return NeuralPanelTrend::PiecewiseLinear;
    if (text == "off" || text == "none") return NeuralPanelTrend::Off;
    refuse("trend mode", text);
}

// Only the two exact lowercase spellings are accepted, with no aliases.
NeuralPanelComponentMode parse_neural_panel_component_mode(std::string_view text) {
    if (text == "additive") return NeuralPanelComponentMode::Additive;
    if (text == "multiplicative") return NeuralPanelComponentMode::Multiplicative;
    refuse("component mode", text);
}

// Three modes, each with a single spelling.
NeuralPanelGlobalLocalMode parse_neural_panel_global_local_mode(std::string_view text) {
    if (text == "global") return NeuralPanelGlobalLocalMode::Global;
    if (text == "local") return NeuralPanelGlobalLocalMode::Local;
    if (text == "glocal") return NeuralPanelGlobalLocalMode::Glocal;
    refuse("global/local mode", text);
}

// Each loss has two accepted spellings. For example, "huber" and "smooth_l1" both give SmoothL1,
// and "quantile" gives Pinball.
NeuralPanelLoss parse_neural_panel_loss(std::string_view text) {
    if (text == "smooth_l1" || text == "huber") return NeuralPanelLoss::SmoothL1;
    if (text == "mse" || text == "l2") return NeuralPanelLoss::Mse;
    if (text == "mae" || text == "l1") return NeuralPanelLoss::Mae;
    if (text == "pinball" || text == "quantile") return NeuralPanelLoss::Pinball;
    refuse("loss", text);
}

// Taking options by value lets the lists and maps be moved into the config instead of copied.
neural::NeuralPanelConfig build_neural_panel_config(PanelOptions options) {
    neural::NeuralPanelConfig config;
    // The map is iterated in ascending name order, so when several modes are invalid, the first
    // bad one in that order is the one reported.
    if (options.future_regressors) {
        for (const auto& [name, mode] : *options.future_regressors) {
            config.future_regressors.insert_or_assign(name, parse_neural_panel_component_mode(mode));
        }
    }
    if (options.custom_seasonalities) {
        // The binding is by reference, so the condition is moved out of options. When a name
        // repeats, the later tuple overwrites the earlier one in both maps, so the last entry for
        // that name wins.
        for (auto& [name, period, order, condition] : *options.custom_seasonalities) {
            config.custom_seasonality_conditions.insert_or_assign(name, std::move(condition));
            config.custom_seasonalities.insert_or_assign(name, std::make_pair(period, order));
        }
    }
    // quantiles=None gives {0.5}, while an explicit empty list stays empty.
    config.quantiles = options.quantiles ? std::move(*options.quantiles) : std::vector<double>{0.5};
    config.trend = parse_neural_panel_trend(options.trend);
    config.seasonality_mode = parse_neural_panel_component_mode(options.seasonality_mode);
    if (options.events) config.events = to_name_map(std::move(*options.events));
    config.event_mode = parse_neural_panel_component_mode(options.event_mode);
    if (options.lagged_regressors) config.lagged_regressors = to_name_map(std::move(*options.lagged_regressors));
    if (options.ar_layers) config.ar_layers = std::move(*options.ar_layers);
    if (options.lagged_reg_layers) config.lagged_reg_layers = std::move(*options.lagged_reg_layers);
    config.trend_mode = parse_neural_panel_global_local_mode(options.trend_mode);
    config.seasonality_global_local = parse_neural_panel_global_local_mode(options.seasonality_global_local);
    config.event_global_local = parse_neural_panel_global_local_mode(options.event_global_local);
    config.regressor_global_local = parse_neural_panel_global_local_mode(options.regressor_global_local);
    config.loss = parse_neural_panel_loss(options.loss);
    // The string_view points into options.backend, which lives until the function returns and so
    // outlives the selection call.
    std::optional<std::string_view> backend_name;
    if (options.backend) backend_name = *options.backend;
    // An AcceleratorError reaches Python as ValueError "invalid argument: {}".
    config.backend = accelerator::select_backend_for_operation(backend_name, accelerator::AcceleratorOperation::Dense);
    // The numeric fields are copied as given, after every text has been parsed.
    config.n_lags = options.n_lags;
    config.n_forecasts = options.n_forecasts;
    config.n_changepoints = options.n_changepoints;
    config.changepoints_range = options.changepoints_range;
    config.daily_fourier_order = options.daily_fourier_order;
    config.weekly_fourier_order = options.weekly_fourier_order;
    config.yearly_fourier_order = options.yearly_fourier_order;
    config.local_l2 = options.local_l2;
    config.seed = options.seed;
    config.epochs = options.epochs;
    config.learning_rate = options.learning_rate;
    config.weight_decay = options.weight_decay;
    config.newer_sample_weight = options.newer_sample_weight;
    return config;
}

}  // namespace ferrolinde::py::neural_panel
