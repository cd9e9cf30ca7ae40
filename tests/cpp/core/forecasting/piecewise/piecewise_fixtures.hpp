#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/forecasting/forecast_fixtures.hpp"
#include "core/forecasting/piecewise/config.hpp"
#include "core/forecasting/piecewise/design.hpp"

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

}  // namespace ferrolinde::core::testing
