#pragma once

// Non-seasonal ARIMA(p, d, q) of one series: differencing, an iterated least-squares regression on
// lagged values and lagged residuals (the Hannan-Rissanen idea: the first pass is a pure
// autoregression, later passes add the previous pass's residuals as moving-average regressors),
// and integration of the forecasts back to levels. Also the step-down tests that reject explosive
// fits.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/row.hpp"

namespace ferrolinde::core {

inline constexpr std::uint64_t kMaxArimaP = 8;
inline constexpr std::uint64_t kMaxArimaD = 2;
inline constexpr std::uint64_t kMaxArimaQ = 8;

// "ARIMA p must be <= 8", then "ARIMA d must be <= 2", then "ARIMA q must be <= 8".
void validate_arima_order(std::uint64_t p, std::uint64_t d, std::uint64_t q);

struct ArimaSeriesFit {
    std::vector<double> ar_coefficients;  // φ1..φp
    std::vector<double> ma_coefficients;  // θ1..θq
    double intercept = 0.0;
    std::vector<double> differenced;        // w: the series after d differences
    std::vector<double> residuals;          // one per value of w; the first `start` are 0
    std::vector<double> fitted;             // in-sample one-step fits on the level scale, one per row
    std::vector<double> integration_state;  // last level, last first difference, last second difference
    std::uint64_t start = 0;                // max(p, q): the first regressed index of w
    ForecastTimestamp last_timestamp;
};

// Rows in the order given (ascending timestamps); only their targets and the last row's timestamp
// are read. Refuses, in order: the order limits; an order the series is too short for ("series {}
// has {} rows, which cannot support requested ARIMA({},{},{}); maximum supported order is
// ARIMA({},{},{})"); no observations left; a singular system ("could not solve ARIMA normal
// equations for coefficient fit").
ArimaSeriesFit fit_arima_series(std::string_view series_id, std::span<const ForecastRow> rows, std::uint64_t p,
                                std::uint64_t d, std::uint64_t q);

// Exactly `horizon` level forecasts for steps 1..horizon (future shocks zero). Cannot fail.
std::vector<double> arima_forecast(const ArimaSeriesFit& fit, std::uint64_t horizon);

// The step-down (Schur-Cohn) test of 1 − a1·z − … − am·z^m: true when every root lies outside the
// unit circle. Non-finite coefficients give false, no coefficients true.
bool is_stationary_polynomial(std::span<const double> coefficients);

// 1 + θ1·z + … + θq·z^q has every root outside the unit circle: the stationarity test of −θ.
bool is_invertible_polynomial(std::span<const double> coefficients);

}  // namespace ferrolinde::core
