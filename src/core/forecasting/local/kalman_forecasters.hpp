#pragma once

// The per-series state-space forecasters: `kalman` (KalmanForecaster), a local linear trend whose
// forecast is the line through the final filtered level with the final filtered trend as slope,
// and `local_level_kalman` (LocalLevelKalmanForecaster), flat at the final filtered level. Each
// series is filtered and smoothed on its own, in parallel; the model keeps one or two numbers and
// the last timestamp per series and forecasts points only. The raw target is modelled: no season,
// no covariates.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/core_error.hpp"
#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/kalman/local_level.hpp"
#include "core/forecasting/kalman/local_linear_trend.hpp"
#include "core/forecasting/local/fitted_state.hpp"

namespace ferrolinde::core {

struct KalmanSeriesState {
    double level = 0.0;  // final filtered level
    double trend = 0.0;  // final filtered trend
    ForecastTimestamp last_timestamp;
};

struct LocalLevelKalmanSeriesState {
    double level = 0.0;
    ForecastTimestamp last_timestamp;
};

template <class SeriesState>
struct FittedKalmanFamilyState {
    ForecastFrame frame;  // prediction reads its frequency
    SeriesMap<SeriesState> states;
};

class KalmanForecaster final : public Forecaster {
public:
    // LocalLinearTrendKalmanConfig::create: "{} must be positive and finite" (level, trend,
    // observation).
    static KalmanForecaster create(double level_process_variance, double trend_process_variance,
                                   double observation_variance);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override { return predict_as(horizon, name()); }
    std::string_view name() const override { return "kalman"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<KalmanForecaster>(*this); }

    // The family's predict with its rows labelled `model` (the automatic search labels its own).
    ForecastResult predict_as(std::uint64_t horizon, std::string_view model) const;

    const LocalLinearTrendKalmanConfig& config() const noexcept { return config_; }
    const FittedKalmanFamilyState<KalmanSeriesState>* fitted() const noexcept { return fitted_ ? &*fitted_ : nullptr; }

private:
    explicit KalmanForecaster(LocalLinearTrendKalmanConfig config) : config_(config) {}

    LocalLinearTrendKalmanConfig config_;
    std::optional<FittedKalmanFamilyState<KalmanSeriesState>> fitted_;
};

class LocalLevelKalmanForecaster final : public Forecaster {
public:
    // level_process_variance, then observation_variance: "{} must be positive and finite".
    static LocalLevelKalmanForecaster create(double level_process_variance, double observation_variance);

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override { return predict_as(horizon, name()); }
    std::string_view name() const override { return "local_level_kalman"; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<LocalLevelKalmanForecaster>(*this); }

    ForecastResult predict_as(std::uint64_t horizon, std::string_view model) const;

    const LocalLevelKalmanConfig& config() const noexcept { return config_; }
    const FittedKalmanFamilyState<LocalLevelKalmanSeriesState>* fitted() const noexcept {
        return fitted_ ? &*fitted_ : nullptr;
    }

private:
    explicit LocalLevelKalmanForecaster(LocalLevelKalmanConfig config) : config_(config) {}

    LocalLevelKalmanConfig config_;
    std::optional<FittedKalmanFamilyState<LocalLevelKalmanSeriesState>> fitted_;
};

// One series: "series {} requires at least two rows for local-linear kalman forecasting", the
// configuration, then kalman_smooth with its failure as "{series id}: {display text}".
KalmanSeriesState fit_kalman_series(std::string_view series_id, std::span<const ForecastRow> history,
                                    const LocalLinearTrendKalmanConfig& config);

// One series: "series {} requires at least one row for local level kalman forecasting", the two
// variances, then local_level_kalman_smooth with its failure as "{series id}: {display text}".
LocalLevelKalmanSeriesState fit_local_level_kalman_series(std::string_view series_id,
                                                          std::span<const ForecastRow> history,
                                                          double level_process_variance, double observation_variance);

// A series' numerical failure as "{series id}: {display text of the error}".
[[noreturn]] void throw_series_failure(std::string_view series_id, const CoreError& error);

}  // namespace ferrolinde::core
