#pragma once

// The per-horizon training of the multi-horizon boosted forecasters: the direct forecaster trains
// one regressor per horizon 1 … H on the values h steps after each origin, the rectified-recursive
// forecaster one correction regressor per horizon on what its recursive baseline missed there.
// Each horizon builds its own training set and copy of the settings and fits without weights.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/booster/config.hpp"
#include "core/booster/fit.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/lag_features/config.hpp"
#include "core/tree/model.hpp"
#include "json/value.hpp"

namespace ferrolinde::core {

// Shared read-only by every horizon of one fit. `baselines` (rectified only) holds one vector per
// horizon 1 … H of optional baseline forecasts by frame row.
struct HorizonFitContext {
    const ForecastFrame& frame;
    const LagFeatureLayout& layout;
    const BoosterConfig& booster;
    std::string_view backend;  // the selected backend name
    std::span<const std::vector<std::optional<double>>> baselines = {};
};

// One horizon h (1-based): its training set, the settings resolved for the backend, the fit.
DirectHorizonModel fit_direct_horizon(const HorizonFitContext& context, std::uint64_t h);
DirectHorizonModel fit_rectified_horizon(const HorizonFitContext& context, std::uint64_t h);

// Horizons 1 … H as parallel tasks, results in horizon order. A failure ends the fit with the
// error of the lowest failing horizon; later horizons are not started and no model is returned.
std::vector<DirectHorizonModel> fit_direct_horizons(const HorizonFitContext& context, std::uint64_t horizon);
std::vector<DirectHorizonModel> fit_rectified_horizons(const HorizonFitContext& context, std::uint64_t horizon);

// What the forecasters run: the parallel driver when the backend is exactly "cpu"; otherwise the
// same horizons one after another in ascending order (an accelerator takes one model at a time),
// stopping at the first failure.
std::vector<DirectHorizonModel> train_direct_horizons(const HorizonFitContext& context, std::uint64_t horizon);
std::vector<DirectHorizonModel> train_rectified_horizons(const HorizonFitContext& context, std::uint64_t horizon);

// The checks before a multi-horizon fit, in order: missing targets, irregular frames, H = 0
// ("forecast horizon must be positive"), then the lag-history check.
void check_multi_horizon_fit(const ForecastFrame& frame, std::uint64_t horizon, const LagFeatureConfig& config,
                             std::string_view model);

// The trained horizons split into their models and training-row counts, horizon 1 first.
void take_horizon_models(std::vector<DirectHorizonModel>& trained, std::vector<Model>& models,
                         std::vector<std::uint64_t>& training_rows_by_horizon);

// "{forecaster} was fitted for {} horizons but {} were requested" when more horizons are asked for
// than were fitted.
void check_fitted_horizons(std::string_view forecaster, std::size_t fitted, std::uint64_t requested);

// "fitted_horizon" and "training_rows_by_horizon" of a fitted multi-horizon model's metadata.
void add_horizon_metadata(json::Value::Object& object, std::size_t fitted_horizon,
                          const std::vector<std::uint64_t>& training_rows_by_horizon);

}  // namespace ferrolinde::core
