#pragma once

// The rectified-recursive boosted forecaster ("ferrolinde_rectified_recursive"): a recursive
// "ferrolinde_lag" baseline (level target, uniform weights) plus one correction regressor per
// horizon step, trained on the residuals a baseline of the same kind leaves on a holdout window at
// the end of every series. The forecast of step h is the baseline's forecast plus correction h
// from the lag features at the series' last observation.
//
// A fit builds and fits its new baseline aside and installs it together with the corrections only
// when every step succeeded: a failed fit leaves the model exactly as it was. Like the direct
// forecaster it keeps its fit horizon (default 1), used by `fit(frame)` and changed by
// `refit_horizon`.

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
#include "core/forecasting/lag_forecaster.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

class RectifiedRecursiveForecaster final : public Forecaster {
public:
    static constexpr std::string_view kModel = "ferrolinde_rectified_recursive";
    // How the too-long-horizon message names this model.
    static constexpr std::string_view kHorizonLabel = "rectified recursive forecaster";

    struct Fitted {
        ForecastFrame frame;        // holds the rows `history` views
        std::vector<Model> models;  // corrections, horizon 1 first
        std::vector<std::uint64_t> training_rows_by_horizon;
        SeriesHistories history;
        std::uint64_t validation_window = 0;
    };

    // The backend selection for the dense operation (the accelerator's text as
    // CoreError::InvalidInput), the baseline (level target, uniform weights, the selected backend
    // name), then the layout; a fit horizon of 0: "fit_horizon must be positive".
    static RectifiedRecursiveForecaster create(LagFeatureConfig config, BoosterConfig booster, std::string_view backend,
                                               std::uint64_t fit_horizon = 1);

    // Missing targets, irregular frames, H = 0 and the lag-history check; then a fresh baseline
    // fitted on the whole frame, the holdout baselines and the H corrections (in parallel on "cpu",
    // in order otherwise). Baseline and corrections are installed together at the end.
    void fit(const ForecastFrame& frame, std::uint64_t horizon);
    void refit_horizon(const ForecastFrame& frame, std::uint64_t horizon);

    void fit(const ForecastFrame& frame) override { fit(frame, fit_horizon_); }
    // Horizon 0, unfitted, then a horizon beyond the fitted one ("rectified recursive forecaster
    // was fitted for {} horizons but {} were requested").
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view name() const override { return kModel; }
    json::Value metadata() const override;
    std::unique_ptr<Forecaster> clone() const override {
        return std::make_unique<RectifiedRecursiveForecaster>(*this);
    }
    // A horizon beyond the fit horizon: the message predict gives after `fit(frame)`.
    void check_forecast_horizon(std::uint64_t horizon) const override;

    std::uint64_t fit_horizon() const noexcept { return fit_horizon_; }
    const FerrolindeLagForecaster& recursive() const noexcept { return recursive_; }
    const LagFeatureLayout& layout() const noexcept { return layout_; }
    const BoosterConfig& booster() const noexcept { return booster_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }
    const std::optional<Fitted>& fitted() const noexcept { return fitted_; }

private:
    RectifiedRecursiveForecaster(FerrolindeLagForecaster recursive, BoosterConfig booster, LagFeatureLayout layout,
                                 accelerator::BackendSelection backend, std::uint64_t fit_horizon)
        : recursive_(std::move(recursive)),
          booster_(std::move(booster)),
          layout_(std::move(layout)),
          backend_(std::move(backend)),
          fit_horizon_(fit_horizon) {}

    FerrolindeLagForecaster baseline_model() const;

    FerrolindeLagForecaster recursive_;
    BoosterConfig booster_;
    LagFeatureLayout layout_;
    accelerator::BackendSelection backend_;
    std::optional<Fitted> fitted_;
    std::uint64_t fit_horizon_;
};

}  // namespace ferrolinde::core
