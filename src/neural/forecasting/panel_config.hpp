#pragma once

// `NeuralPanelConfig`: the complete option record of the neural panel forecaster. The Python
// constructor builds it, `NeuralPanelConfig::validate` checks it and normalises its quantiles, the
// model text carries it as its first member "config" (keys in declaration order), and the
// metadata report copies it as a generic value (keys sorted).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/backend_selection_json.hpp"
#include "json/value.hpp"
#include "neural/forecasting/panel_options.hpp"

namespace ferrolinde::neural {

template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

struct NeuralPanelConfig {
    std::uint64_t n_lags = 8;
    std::uint64_t n_forecasts = 1;
    std::vector<double> quantiles{0.5};
    NeuralPanelTrend trend = NeuralPanelTrend::PiecewiseLinear;
    std::uint64_t n_changepoints = 10;
    double changepoints_range = 0.8;
    std::uint64_t daily_fourier_order = 0;
    std::uint64_t weekly_fourier_order = 0;
    std::uint64_t yearly_fourier_order = 0;
    NameMap<std::pair<double, std::uint64_t>> custom_seasonalities;       // name -> (period hours, order)
    NameMap<std::optional<std::string>> custom_seasonality_conditions;    // name -> condition covariate
    NeuralPanelComponentMode seasonality_mode = NeuralPanelComponentMode::Additive;
    NameMap<std::vector<std::int32_t>> events;                            // name -> step offsets
    NeuralPanelComponentMode event_mode = NeuralPanelComponentMode::Additive;
    NameMap<NeuralPanelComponentMode> future_regressors;
    NameMap<std::uint64_t> lagged_regressors;                             // name -> lag count
    std::vector<std::uint64_t> ar_layers;
    std::vector<std::uint64_t> lagged_reg_layers;
    NeuralPanelGlobalLocalMode trend_mode = NeuralPanelGlobalLocalMode::Global;
    NeuralPanelGlobalLocalMode seasonality_global_local = NeuralPanelGlobalLocalMode::Global;
    NeuralPanelGlobalLocalMode event_global_local = NeuralPanelGlobalLocalMode::Global;
    NeuralPanelGlobalLocalMode regressor_global_local = NeuralPanelGlobalLocalMode::Global;
    double local_l2 = 0.0;
    std::uint64_t seed = 0;
    NeuralPanelLoss loss = NeuralPanelLoss::SmoothL1;
    std::uint64_t epochs = 80;
    double learning_rate = 0.01;
    double weight_decay = 0.0;
    bool newer_sample_weight = false;
    accelerator::BackendSelection backend{"cpu", "cpu", {"cpu"}};

    // The rules in their fixed order, the first failure thrown as NeuralError::InvalidArgument:
    // n_forecasts, changepoints_range, local_l2, epochs, learning_rate, weight_decay, layer sizes,
    // custom seasonalities, their conditions, lagged regressors (a lag count above n_lags is refused
    // too: its first windows would reach before the series' first row), then the quantiles, which
    // are replaced by their normalised list on success only.
    static void validate(NeuralPanelConfig& config);

    // The lagged regressors' lag counts summed: the covariate network's input width.
    std::uint64_t lagged_input_width() const;

    bool operator==(const NeuralPanelConfig&) const = default;
};

// Every level must be finite and inside (0, 1). Each is rounded to 12 decimals as text, 0.5 is
// added, duplicates collapse and the texts are read back in ascending order. A level that the
// rounding carries onto 0 or 1 (0.9999999999996) is refused with the same message as before it:
// a level of 1.0 would give the quantile band an infinite offset.
std::vector<double> normalize_quantiles(const std::vector<double>& quantiles);

// The texts of the normalised set read back as numbers (refusing a text that is not a number with
// the parser's words); normalize_quantiles' second half.
std::vector<double> parse_quantile_texts(const std::vector<std::string>& texts);

// The configuration as the metadata report shows it: a generic value, keys sorted.
json::Value config_value(const NeuralPanelConfig& config);

}  // namespace ferrolinde::neural

namespace ferrolinde::json {

// 27 keys required; "event_global_local" and "regressor_global_local" read as Global when absent and
// "backend" as the accelerator's default selection (resolved only once every required key was
// found). Nothing is validated while reading.
template <>
struct Codec<neural::NeuralPanelConfig> {
    using C = neural::NeuralPanelConfig;
    static accelerator::BackendSelection default_backend() { return accelerator::default_backend_selection(); }
    static constexpr auto record = json::record<C>(
        "NeuralPanelConfig", field("n_lags", &C::n_lags), field("n_forecasts", &C::n_forecasts),
        field("quantiles", &C::quantiles), field("trend", &C::trend), field("n_changepoints", &C::n_changepoints),
        field("changepoints_range", &C::changepoints_range), field("daily_fourier_order", &C::daily_fourier_order),
        field("weekly_fourier_order", &C::weekly_fourier_order),
        field("yearly_fourier_order", &C::yearly_fourier_order),
        field("custom_seasonalities", &C::custom_seasonalities),
        field("custom_seasonality_conditions", &C::custom_seasonality_conditions),
        field("seasonality_mode", &C::seasonality_mode), field("events", &C::events),
        field("event_mode", &C::event_mode), field("future_regressors", &C::future_regressors),
        field("lagged_regressors", &C::lagged_regressors), field("ar_layers", &C::ar_layers),
        field("lagged_reg_layers", &C::lagged_reg_layers), field("trend_mode", &C::trend_mode),
        field("seasonality_global_local", &C::seasonality_global_local),
        field("event_global_local", &C::event_global_local).defaulted(),
        field("regressor_global_local", &C::regressor_global_local).defaulted(),
        field("local_l2", &C::local_l2), field<U64>("seed", &C::seed), field("loss", &C::loss),
        field("epochs", &C::epochs), field("learning_rate", &C::learning_rate),
        field("weight_decay", &C::weight_decay), field("newer_sample_weight", &C::newer_sample_weight),
        field("backend", &C::backend).defaulted(&default_backend));
};

}  // namespace ferrolinde::json
