#pragma once

// The fit of one series of the piecewise-linear seasonal model: changepoints, regressor
// standardisation, the trend prefit of multiplicative components, the penalised solve, the
// optional Huber reweighting, and the residuals and scales the uncertainty outputs start from.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/forecasting/piecewise/fitted_state.hpp"

namespace ferrolinde::core {

// Elapsed days of every row since `start` (whole seconds, truncated toward zero, / 86400).
std::vector<double> elapsed_days_since(std::span<const ForecastRow> rows, ForecastTimestamp start);

// The elapsed days of each configured changepoint timestamp, sorted ascending. Each must lie
// strictly between `start` and `last`, else "changepoint timestamp {} must be inside the training
// range for series {}" for the first that does not (configuration order).
std::vector<double> explicit_changepoint_days(std::span<const ForecastTimestamp> timestamps, ForecastTimestamp start,
                                              ForecastTimestamp last, std::string_view series_id);

// The automatic changepoints of n rows: none unless `changepoints` > 0 and n ≥ 3; else with
// H = floor((n − 1) × changepoint_range) kept within [1, n − 2] and m = min(max(H − 1, 1),
// changepoints), the elapsed days of rows k_i = clamp(⌊i H / (m + 1)⌋, 1, H) for i = 1..m.
std::vector<double> place_changepoints(std::span<const double> elapsed_days, std::uint64_t changepoints,
                                       double changepoint_range);

// The standardisation of every extra regressor from its training values (lookups as the design
// makes them): under Auto, a regressor whose values are not all 0/1 (within 1e-12) is centred and
// scaled by its mean and population standard deviation when that deviation exceeds 1e-12 and is
// finite; otherwise mean 0, scale 1, not standardised.
PiecewiseRegressorStatsMap extra_regressor_stats(const PiecewiseLinearSeasonalConfig& config,
                                                 std::span<const ForecastRow> rows);

// Fits one series (its rows in timestamp order). Errors: "series {} requires at least two rows for
// piecewise linear seasonal forecasting", the changepoint, covariate, bound and target errors, and
// the solve failures "could not solve piecewise linear seasonal trend prefit normal equations",
// "could not solve piecewise linear seasonal normal equations for series {}", "could not solve
// robust piecewise linear seasonal normal equations for series {}", "could not solve robust
// piecewise linear covariance for series {}".
FittedPiecewiseLinearSeasonalSeries fit_piecewise_series(const PiecewiseLinearSeasonalConfig& config,
                                                         std::string_view series_id, std::span<const ForecastRow> rows);

}  // namespace ferrolinde::core
