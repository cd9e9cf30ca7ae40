#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/forecasting/forecast_fixtures.hpp"
#include "core/forecasting/piecewise/config.hpp"
#include "core/forecasting/piecewise/design.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"

namespace ferrolinde::core::testing {

// A configuration with no terms besides the intercept and the slope: every block switched off.
inline PiecewiseLinearSeasonalConfig bare_config() {
    PiecewiseLinearSeasonalConfig config;
    config.changepoints = 0;
    config.weekly_fourier_order = 0;
    config.auto_yearly_seasonality = false;
    config.auto_weekly_seasonality = false;
    config.auto_daily_seasonality = false;
    return config;
}

// n daily rows of one series from 2024-01-01, target = f(i), covariates by `covariates(i)`.
template <class Target, class Covariates>
std::vector<ForecastRow> daily_rows(std::string series, int n, Target target, Covariates covariates) {
    std::vector<ForecastRow> rows;
    for (int i = 0; i < n; ++i) {
        const ForecastTimestamp timestamp = *ts(2024, 1, 1).checked_add(TimeDelta::from_seconds(86400LL * i));
        rows.push_back(row(series, timestamp, target(i), covariates(i)));
    }
    return rows;
}

template <class Target>
std::vector<ForecastRow> daily_rows(std::string series, int n, Target target) {
    return daily_rows(std::move(series), n, target, [](int) { return ::ferrolinde::core::Covariates{}; });
}

inline ForecastTimestamp day(int offset) { return *ts(2024, 1, 1).checked_add(TimeDelta::from_seconds(86400LL * offset)); }

// A fitted series on days 0..9 from 2024-01-01 with the given coefficients (intercept, slope,
// ramps), as an artifact would store it: no regressors, a 2 × 2 covariance for the bare design.
inline FittedPiecewiseLinearSeasonalSeries hand_series(std::vector<double> coefficients, std::vector<double> changepoints = {}) {
    FittedPiecewiseLinearSeasonalSeries series;
    series.start_timestamp = day(0);
    series.last_timestamp = day(9);
    series.last_elapsed_days = 9.0;
    series.changepoints = std::move(changepoints);
    series.coefficients = std::move(coefficients);
    series.feature_count = series.coefficients.size();
    series.coefficient_covariance.assign(series.feature_count, std::vector<double>(series.feature_count, 0.0));
    for (std::size_t i = 0; i < series.feature_count; ++i) {
        series.coefficient_covariance[i][i] = 0.04 / static_cast<double>(i + 1);
        if (i > 0) series.coefficient_covariance[i][i - 1] = series.coefficient_covariance[i - 1][i] = 0.005;
    }
    series.residuals = {0.3, -0.4, 0.5, -0.2, 0.1};
    series.transformed_residual_scale = 0.35;
    return series;
}

// A fitted model of hand-made series records over a daily frame holding each series' days 0..9.
inline PiecewiseLinearSeasonalForecaster hand_model(PiecewiseLinearSeasonalConfig config,
                                                    PiecewiseFittedSeriesMap series,
                                                    PiecewiseNameMap<ForecastTimestamp> anchors = {}) {
    std::vector<ForecastRow> rows;
    for (const auto& entry : series) {
        for (int i = 0; i < 10; ++i) rows.push_back(row(entry.first, day(i), 1.0 + i));
    }
    ForecastFrame frame = ForecastFrame::from_rows(std::move(rows), ForecastFrequency::Daily);
    return PiecewiseLinearSeasonalForecaster::from_state(
        {std::move(config), FittedPiecewiseLinearSeasonalState{std::move(frame), std::move(series), std::nullopt,
                                                               std::move(anchors)}});
}

}  // namespace ferrolinde::core::testing
