#pragma once

// The direct multi-horizon boosted forecaster ("ferrolinde_direct"): one regressor per horizon
// step h = 1 … H, model h mapping the lag features at an origin to the value h steps later.
// Forecasts never feed back into the features: every step is predicted from the series' last
// observed history.
//
// The model keeps its fit horizon (default 1): `fit(frame)`, the Forecaster operation, trains that
// many steps, so a copy of a model fitted for H steps (an ensemble member, a backtest fold)
// refits and predicts H; `refit_horizon` trains another count and makes it the fit horizon.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/booster/config.hpp"
#include "core/forecasting/forecaster.hpp"
#include "core/forecasting/lag_features/config.hpp"
#include "core/forecasting/lag_features/rows.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

// The names written into the multi-horizon forecasters' metadata.
enum class MultiHorizonStrategy : std::uint8_t { Direct, Recursive, RectifiedRecursive };
std::string_view multi_horizon_strategy_name(MultiHorizonStrategy strategy);

class FerrolindeDirectForecaster final : public Forecaster {
public:
    static constexpr std::string_view kModel = "ferrolinde_direct";
    // How the too-long-horizon message names this model.
    static constexpr std::string_view kHorizonLabel = "direct forecaster";

    struct Fitted {
        ForecastFrame frame;  // rows, metadata and the frequency that steps the forecasts
        std::vector<Model> models;  // horizon 1 first
        std::vector<std::uint64_t> training_rows_by_horizon;
        SeriesHistories history;  // views into `frame`
    };

    // The backend selection for the dense operation (the accelerator's text as
    // CoreError::InvalidInput), then the layout. A fit horizon of 0: "fit_horizon must be
    // positive". The booster settings are judged by the regressor at fit time.
    static FerrolindeDirectForecaster create(LagFeatureConfig config, BoosterConfig booster, std::string_view backend,
                                             std::uint64_t fit_horizon = 1);

    // Missing targets, then irregular frames, then H = 0, then the lag-history check; the horizons
    // in parallel on "cpu", one after another otherwise. The fitted state is replaced only when
    // every horizon succeeded.
    void fit(const ForecastFrame& frame, std::uint64_t horizon);
    // fit(frame, H) and, on success, H becomes the fit horizon.
    void refit_horizon(const ForecastFrame& frame, std::uint64_t horizon);

    void fit(const ForecastFrame& frame) override { fit(frame, fit_horizon_); }
    // Horizon 0, unfitted, then a horizon beyond the fitted one ("direct forecaster was fitted for
    // {} horizons but {} were requested").
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return kModel; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override { return std::make_unique<FerrolindeDirectForecaster>(*this); }
    // A horizon beyond the fit horizon: the message predict gives after `fit(frame)`.
    void check_forecast_horizon(std::uint64_t horizon) const override;

    std::uint64_t fit_horizon() const noexcept { return fit_horizon_; }
    const LagFeatureLayout& layout() const noexcept { return layout_; }
    const BoosterConfig& booster() const noexcept { return booster_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }
    const std::optional<Fitted>& fitted() const noexcept { return fitted_; }

private:
    FerrolindeDirectForecaster(BoosterConfig booster, LagFeatureLayout layout, accelerator::BackendSelection backend,
                               std::uint64_t fit_horizon)
        : booster_(std::move(booster)),
          layout_(std::move(layout)),
          backend_(std::move(backend)),
          fit_horizon_(fit_horizon) {}

    BoosterConfig booster_;
    LagFeatureLayout layout_;
    accelerator::BackendSelection backend_;
    std::optional<Fitted> fitted_;
    std::uint64_t fit_horizon_;
};

// "fit_horizon must be positive" for 0.
void check_fit_horizon(std::uint64_t fit_horizon);

}  // namespace ferrolinde::core
