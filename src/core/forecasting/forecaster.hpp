#pragma once

// The interface of every forecasting model that is held and chosen as an owned polymorphic object
// (the classical bank, the intermittent-demand, piecewise seasonal, lag, direct, recursive and
// lag-plus models, the target-transform wrappers and the automatic candidates). Implementations
// live in their own .cpp files and are built by key from an explicit table in their family.
//
//   fit       reads the frame (not kept; the model copies what it needs) and replaces the fitted
//             state only when the whole fit succeeded: a failed fit leaves the previous state.
//   predict   steps 1..horizon of every fitted series; refuses horizon 0 first, then an unfitted
//             model (check_predict_request, predict_dispatch.hpp).
//   name      the model key ("naive", "ferrolinde_lag"), independent of the settings.
//   metadata  a JSON object holding at least "model"; never fails.
//   clone     an independent copy with the settings and any fitted state (ensembles, backtests).
//   check_forecast_horizon
//             refuses, before any fit, a horizon that the model fitted with its settings could
//             never forecast, with the message its predict would give (a multi-horizon model
//             trained for fewer steps); callers that know the horizon up front (a backtest) ask it
//             first instead of learning it after the fit. Models without such a bound accept all.
// Failures are CoreError; fit is the only operation that changes the model.

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/result.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

class Forecaster {
public:
    virtual ~Forecaster() = default;

    virtual void fit(const ForecastFrame& frame) = 0;
    virtual ForecastResult predict(std::uint64_t horizon) const = 0;
    virtual std::string_view name() const = 0;
    virtual json::Value metadata() const = 0;
    virtual std::unique_ptr<Forecaster> clone() const = 0;
    virtual void check_forecast_horizon(std::uint64_t /*horizon*/) const {}

protected:
    Forecaster() = default;
    Forecaster(const Forecaster&) = default;
    Forecaster& operator=(const Forecaster&) = default;
};

}  // namespace ferrolinde::core
