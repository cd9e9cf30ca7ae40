#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/booster/config.hpp"
#include "core/forecasting/forecast_fixtures.hpp"
#include "core/forecasting/lag_features/config.hpp"
#include "json/value.hpp"

namespace ferrolinde::core::testing {

// Daily rows of one series from 2024-01-01, target(i) for i = 0 … count − 1.
inline std::vector<ForecastRow> daily_series(const std::string& series, std::size_t count,
                                             const std::function<double(std::size_t)>& target) {
    std::vector<ForecastRow> rows;
    const ForecastTimestamp start = ts(2024, 1, 1);
    for (std::size_t index = 0; index < count; ++index) {
        rows.push_back(row(series, advance_forecast_timestamp(start, ForecastFrequency::Daily, index), target(index)));
    }
    return rows;
}

inline ForecastFrame daily_frame(std::vector<std::vector<ForecastRow>> series, ForecastFrameMetadata metadata = {}) {
    std::vector<ForecastRow> rows;
    for (auto& one : series) rows.insert(rows.end(), one.begin(), one.end());
    return ForecastFrame::create(std::move(rows), ForecastFrequency::Daily, std::move(metadata));
}

// A weekly pattern with a slow trend and a per-series level.
inline double weekly_value(std::size_t series, std::size_t index) {
    static const double pattern[7] = {3.0, 5.0, 4.0, 6.0, 8.0, 12.0, 9.0};
    return 10.0 * static_cast<double>(series + 1) + pattern[index % 7] + 0.05 * static_cast<double>(index);
}

inline ForecastFrame weekly_panel(std::size_t series_count, std::size_t length) {
    std::vector<std::vector<ForecastRow>> series;
    for (std::size_t one = 0; one < series_count; ++one) {
        series.push_back(daily_series("s" + std::to_string(one), length,
                                      [one](std::size_t index) { return weekly_value(one, index); }));
    }
    return daily_frame(std::move(series));
}

// Small, quick boosting settings for the forecaster tests.
inline BoosterConfig small_booster(std::uint64_t rounds = 20) {
    BoosterConfig config;
    config.n_estimators = rounds;
    config.learning_rate = 0.3;
    config.max_depth = 3;
    config.min_samples_leaf = 2;
    return config;
}

// The member names of a metadata object, in its (sorted) order.
inline std::vector<std::string> metadata_keys(const json::Value& value) {
    std::vector<std::string> out;
    for (const auto& [key, member] : value.as_object()) out.push_back(key);
    return out;
}

// A CPU and an accelerated forecast agree: the same rows (series, timestamp, horizon) in the same
// order, and means within 1e-3, the accelerator computing in single precision.
inline void expect_same_keys_and_close_means(const ForecastResult& cpu, const ForecastResult& accelerated) {
    ASSERT_EQ(cpu.predictions().size(), accelerated.predictions().size());
    for (std::size_t index = 0; index < cpu.predictions().size(); ++index) {
        EXPECT_EQ(cpu.predictions()[index].series_id, accelerated.predictions()[index].series_id);
        EXPECT_EQ(cpu.predictions()[index].timestamp, accelerated.predictions()[index].timestamp);
        EXPECT_EQ(cpu.predictions()[index].horizon, accelerated.predictions()[index].horizon);
        EXPECT_NEAR(cpu.predictions()[index].mean, accelerated.predictions()[index].mean, 1e-3);
    }
}

inline LagFeatureConfig lags_only(std::vector<std::uint64_t> lags) {
    LagFeatureConfig config;
    config.lags = std::move(lags);
    return config;
}

}  // namespace ferrolinde::core::testing
