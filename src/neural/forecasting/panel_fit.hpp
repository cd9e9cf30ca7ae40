#pragma once

#include <vector>

#include "core/forecasting/frame.hpp"
#include "neural/forecasting/neural_panel_model.hpp"
#include "neural/forecasting/panel_features.hpp"

namespace ferrolinde::neural {

// A complete fitted record for `config` from the frame; NeuralError on failure (nothing is kept).
// The parts are fitted one after another on the scaled targets, each on what the earlier ones left:
// the trend, the future feature weights on the detrended targets, the autoregressive network on
// what trend and features leave, the covariate network on what is left after that; the quantile
// offsets come from the residuals of the whole sum.
NeuralPanelModel fit_panel_model(const NeuralPanelConfig& config, const core::ForecastFrame& frame);

// What each training window gives the networks, once trend and feature weights are fitted: the
// detrended scaled lags (lag i at trend position start + i), and per step the scaled target less
// the trend (at start + n_lags + k) and the fitted feature part, so that a network learns only what
// trend and features left; a network that relearned a seasonality the features already carry
// would double its amplitude in the forecast. The sample weight ramps within each series, so that
// every series' newest window weighs 1 (with newer_sample_weight).
struct PanelNetworkTerms {
    std::vector<std::vector<double>> ar_inputs;     // per window, n_lags values
    std::vector<std::vector<double>> step_targets;  // per window, n_forecasts values
    std::vector<double> weights;                    // per window
};

PanelNetworkTerms network_terms(const NeuralPanelModel& model, const PanelFeatureSet& features);

}  // namespace ferrolinde::neural
