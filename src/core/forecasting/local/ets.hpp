#pragma once

// Exponential smoothing of one series: an additive, optionally damped trend and an optional
// additive seasonality (Holt's linear method, or additive Holt-Winters with a season length and a
// seasonal weight γ). The damping factor φ multiplies the trend at every step.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/row.hpp"

namespace ferrolinde::core {

// Range failures read "{} must be finite and in {}" with the parameter and its interval, tested in
// the order α (0, 1], β [0, 1], φ (0, 1], then γ [0, 1] when given, which needs a season length
// ("ETS gamma requires season_length") above 1 ("ETS season_length must be greater than 1"); a
// season length without γ: "ETS season_length requires gamma".
void validate_ets_parameters(std::optional<double> gamma, std::optional<std::uint64_t> season_length, double alpha,
                             double beta, double damping_phi);

struct EtsSeriesState {
    std::vector<double> fitted_values;
    std::vector<double> residuals;
    std::vector<double> levels;               // after every row
    std::vector<double> trends;               // after every row
    std::vector<double> seasonal_components;  // the seasonal value each row's fit used (0 without)
    std::optional<std::vector<double>> seasonal_states;  // the m states after the last row
    std::uint64_t observation_count = 0;
    double final_level = 0.0;
    double final_trend = 0.0;
    double damping_phi = 1.0;
    ForecastTimestamp last_timestamp;
};

// Rows in ascending timestamp order; the settings are valid. Refuses fewer than two rows ("series
// {} requires at least two rows for ETS forecasting") and, with a season length, fewer than two
// full cycles ("series {} requires at least two full seasonal cycles for ETS seasonality").
EtsSeriesState fit_ets_series(std::string_view series_id, std::span<const ForecastRow> rows, double alpha, double beta,
                              std::optional<double> gamma, double damping_phi,
                              std::optional<std::uint64_t> season_length);

// The forecast h ≥ 1 steps after the last row.
double ets_forecast(const EtsSeriesState& state, std::uint64_t step);

}  // namespace ferrolinde::core
