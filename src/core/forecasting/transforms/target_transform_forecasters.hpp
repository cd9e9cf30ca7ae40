#pragma once

// Two forecasters that let an inner forecaster learn on a transformed target and still forecast on
// the original scale: the local standard scaler (each series standardised by its own mean and
// population standard deviation, floored at min_scale) and log1p (forecasts mapped back with
// expm1, clamped at 0). Each owns its inner model, answers `name` with the name it was given and
// labels every prediction, interval and detail with it. A failed fit leaves the wrapper as it was:
// the scaler installs its new statistics only after the inner fit succeeded.

#include <memory>
#include <string>
#include <string_view>

#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/transforms/target_transforms.hpp"

namespace ferrolinde::core {

class LocalStandardScalerForecaster final : public Forecaster {
public:
    LocalStandardScalerForecaster(std::unique_ptr<Forecaster> inner, std::string name, double min_scale);
    LocalStandardScalerForecaster(const LocalStandardScalerForecaster& other);
    LocalStandardScalerForecaster& operator=(const LocalStandardScalerForecaster&) = delete;

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return name_; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override {
        return std::make_unique<LocalStandardScalerForecaster>(*this);
    }

    const LocalScaleStatsMap& stats() const noexcept { return stats_; }
    const Forecaster& inner() const noexcept { return *inner_; }

private:
    std::unique_ptr<Forecaster> inner_;
    std::string name_;
    double min_scale_ = 1e-6;
    LocalScaleStatsMap stats_;
};

class Log1pTargetForecaster final : public Forecaster {
public:
    Log1pTargetForecaster(std::unique_ptr<Forecaster> inner, std::string name);
    Log1pTargetForecaster(const Log1pTargetForecaster& other);
    Log1pTargetForecaster& operator=(const Log1pTargetForecaster&) = delete;

    void fit(const ForecastFrame& frame) override;
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return name_; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<Log1pTargetForecaster>(*this); }

    const Forecaster& inner() const noexcept { return *inner_; }

private:
    std::unique_ptr<Forecaster> inner_;
    std::string name_;
};

// "{model} requires observed finite targets; drop missing target rows or use a model that supports
// allow_missing_targets" when any target is NaN.
void require_observed_targets(const ForecastFrame& frame, std::string_view model);

// The value, or null when it is not finite (metadata numbers).
json::Value finite_or_null(double value);

}  // namespace ferrolinde::core
