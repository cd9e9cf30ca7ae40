#pragma once

// The known-future covariates of the neural panel classes' `frame` arguments.

#include "core/forecasting/frame.hpp"
#include "neural/forecasting/neural_panel.hpp"

namespace ferrolinde::py::neural_panel {

// The covariates of every row of the frame by (series id, timestamp), a later row replacing an
// earlier one; targets are not used.
neural::KnownFutureCovariates known_future(const core::ForecastFrame& frame);

}  // namespace ferrolinde::py::neural_panel
