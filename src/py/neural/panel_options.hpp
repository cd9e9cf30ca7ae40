#pragma once

// The 29 constructor options shared by NeuralPanelForecaster and LaneNeuralPanelForecaster: their
// conversion from Python and the builder of the configuration record. The option texts match
// exactly (case-sensitive, no trimming, no '-' to '_').

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "neural/forecasting/panel_config.hpp"
#include "py/kit/call.hpp"

namespace ferrolinde::py::neural_panel {

// The options as converted from Python, before any text is parsed.
struct PanelOptions {
    std::uint64_t n_lags = 0;
    std::uint64_t n_forecasts = 0;
    std::optional<std::vector<double>> quantiles;
    std::string trend;
    std::uint64_t n_changepoints = 0;
    double changepoints_range = 0.0;
    std::uint64_t daily_fourier_order = 0;
    std::uint64_t weekly_fourier_order = 0;
    std::uint64_t yearly_fourier_order = 0;
    // (name, period, order, condition) in the order given.
    std::optional<std::vector<std::tuple<std::string, double, std::uint64_t, std::optional<std::string>>>>
        custom_seasonalities;
    std::string seasonality_mode;
    std::optional<std::map<std::string, std::vector<std::int32_t>>> events;
    std::string event_mode;
    std::optional<std::map<std::string, std::string>> future_regressors;
    std::optional<std::map<std::string, std::uint64_t>> lagged_regressors;
    std::optional<std::vector<std::uint64_t>> ar_layers;
    std::optional<std::vector<std::uint64_t>> lagged_reg_layers;
    std::string trend_mode;
    std::string seasonality_global_local;
    std::string event_global_local;
    std::string regressor_global_local;
    double local_l2 = 0.0;
    std::uint64_t seed = 0;
    std::string loss;
    std::uint64_t epochs = 0;
    double learning_rate = 0.0;
    double weight_decay = 0.0;
    bool newer_sample_weight = false;
    std::optional<std::string> backend;
};

// Converts the 29 parameters in signature order; the first failure raises the binding layer's
// conversion error naming the parameter.
PanelOptions convert_panel_options(const kit::Call& call);

// ValueError "unknown NeuralPanel ... {}" with the text quoted, for anything but the accepted texts.
neural::NeuralPanelTrend parse_neural_panel_trend(std::string_view text);
neural::NeuralPanelComponentMode parse_neural_panel_component_mode(std::string_view text);
neural::NeuralPanelGlobalLocalMode parse_neural_panel_global_local_mode(std::string_view text);
neural::NeuralPanelLoss parse_neural_panel_loss(std::string_view text);

// The record, in the fixed order of checks: future-regressor modes (by name), trend, seasonality
// mode, event mode, the four global/local modes, loss, then the backend selected for the dense
// operation (a refusal raises ValueError "invalid argument: {}"). The record is not validated here.
neural::NeuralPanelConfig build_neural_panel_config(PanelOptions options);

}  // namespace ferrolinde::py::neural_panel
