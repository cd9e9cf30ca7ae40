#pragma once

// The spatial piecewise kriging forecaster (model key "spatial_piecewise_kriging"): the
// piecewise-linear seasonal model over series at fixed coordinates, joined with ordinary kriging.
//  - kriged regressors: each spatial regressor is kriged across the series at every training
//    timestamp and enters the piecewise model as an extra regressor; in the future each series
//    keeps its latest kriged value;
//  - residual kriging: each forecast is corrected by kriging the other series' last in-sample
//    residuals at the series' location, shrunk by residual_shrinkage per step, and its intervals
//    are re-centred and widened by the kriging variance;
//  - hybrid: both.
// Used directly by its Python class, not held as a Forecaster.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/kriging/kriging_forecaster.hpp"
#include "core/forecasting/kriging/spatial_residuals.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"
#include "core/forecasting/result.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

enum class SpatialPiecewiseKrigingMode : std::uint8_t { KrigedRegressors = 0, ResidualKriging = 1, Hybrid = 2 };

// "kriged_regressors", "residual_kriging", "hybrid".
std::string_view spatial_piecewise_kriging_mode_name(SpatialPiecewiseKrigingMode mode) noexcept;

struct SpatialPiecewiseKrigingSettings {
    PiecewiseLinearSeasonalConfig piecewise_config;
    OrdinaryKrigingConfig kriging_config;
    std::vector<std::string> spatial_regressors;
    KrigingCoordinates coordinates;
    double residual_shrinkage = 1.0;
    bool allow_neighbor_fallback = false;
    SpatialPiecewiseKrigingMode mode = SpatialPiecewiseKrigingMode::ResidualKriging;
};

class SpatialPiecewiseKrigingForecaster {
public:
    struct Fitted {
        ForecastFrame training_frame;
        PiecewiseLinearSeasonalForecaster base;
        json::Value training_metadata;  // {"cutoffs", "residual_rmse", "runtime_seconds"}
        SpatialSeriesMap<double> last_residual_by_series;
        std::vector<std::string> series_ids;  // ascending
        SpatialSeriesMap<ForecastTimestamp> cutoff_by_series;
    };

    // Checks, in order: the kriging configuration; the coordinates (non-empty, non-empty ids, finite
    // values); residual_shrinkage in [0, 1]; the spatial regressors (required by the regressor
    // modes, no duplicates, no empty names, none that is a future regressor of the piecewise
    // configuration); the piecewise configuration; the backend of the pairwise-distance operation.
    static SpatialPiecewiseKrigingForecaster create(SpatialPiecewiseKrigingSettings settings, std::string_view backend);

    void fit(const ForecastFrame& frame);
    ForecastResult predict(std::uint64_t horizon) const;
    std::string_view name() const noexcept { return kSpatialPiecewiseModelKey; }
    json::Value metadata() const;

    const SpatialPiecewiseKrigingSettings& settings() const noexcept { return settings_; }
    const std::optional<Fitted>& fitted() const noexcept { return fitted_; }

private:
    SpatialPiecewiseKrigingForecaster(SpatialPiecewiseKrigingSettings settings, accelerator::BackendSelection backend)
        : settings_(std::move(settings)), backend_(std::move(backend)) {}

    bool kriges_regressors() const noexcept { return settings_.mode != SpatialPiecewiseKrigingMode::ResidualKriging; }
    bool kriges_residuals() const noexcept { return settings_.mode != SpatialPiecewiseKrigingMode::KrigedRegressors; }
    PiecewiseLinearSeasonalConfig base_config() const;
    ForecastFrame kriged_training_frame(const ForecastFrame& frame) const;

    SpatialPiecewiseKrigingSettings settings_;
    accelerator::BackendSelection backend_;
    std::optional<Fitted> fitted_;
};

}  // namespace ferrolinde::core
