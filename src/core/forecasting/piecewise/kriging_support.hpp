#pragma once

// Two services of the piecewise model for the kriging forecasters built on it.

#include <span>
#include <string>
#include <string_view>

#include "core/forecasting/frame.hpp"
#include "core/forecasting/piecewise/config.hpp"

namespace ferrolinde::core {

// Every series of the frame must end at the first series' last timestamp: "{} requires a common
// panel cutoff timestamp; series {} ends at {}, expected {}" (model name, series, its last
// timestamp, the expected one, as message timestamps).
void check_common_panel_cutoff(const ForecastFrame& frame, std::string_view model);

// The piecewise configuration the spatial piecewise kriging forecaster fits with: a copy of
// `config`, with each spatial regressor appended to extra_regressors (in order, once) unless the
// forecaster only kriges residuals.
PiecewiseLinearSeasonalConfig spatial_piecewise_base_config(const PiecewiseLinearSeasonalConfig& config,
                                                            bool residual_kriging_only,
                                                            std::span<const std::string> spatial_regressors);

}  // namespace ferrolinde::core
