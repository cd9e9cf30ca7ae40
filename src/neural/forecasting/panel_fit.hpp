#pragma once

#include "core/forecasting/frame.hpp"
#include "neural/forecasting/neural_panel_model.hpp"

namespace ferrolinde::neural {

// A complete fitted record for `config` from the frame; NeuralError on failure (nothing is kept).
// The parts are fitted one after another on the scaled targets, each on what the earlier ones left:
// the trend, the future feature weights on the detrended targets, the autoregressive network on
// what trend and features leave, the covariate network on what is left after that; the quantile
// offsets come from the residuals of the whole sum.
NeuralPanelModel fit_panel_model(const NeuralPanelConfig& config, const core::ForecastFrame& frame);

}  // namespace ferrolinde::neural
