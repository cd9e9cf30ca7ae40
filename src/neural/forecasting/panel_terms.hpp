#pragma once

// The additive terms every step of the neural panel forecaster evaluates: the fitted trend of one
// series at an integer position and the effective weight of each future feature for one series.
// Positions are absolute along the series: row r of the training rows is at position r, so forecast
// step h of a series of N rows is at N - 1 + h, and a training window starting at row g puts its
// lag i at g + i and its target k at g + n_lags + k. The trend was fitted on exactly these
// positions (row r at r / (N - 1)), so a forecast continues the fitted line instead of restarting
// at the level where the history began.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "neural/forecasting/neural_panel_model.hpp"

namespace ferrolinde::neural {

// The trend of one series in scaled target units.
class SeriesTrend {
public:
    SeriesTrend(const NeuralPanelModel& model, std::string_view series_id);

    // Piecewise-linear: the global coefficients plus the series' local ones (whatever trend_mode
    // is), at s = position / (n - 1) (0 when the series has at most one row), extrapolated with the
    // last slope beyond the history. Off: the first global coefficient (or the global level), plus
    // the first local one under the Local and Glocal modes.
    double at(std::uint64_t position) const;

private:
    bool piecewise_ = true;
    std::vector<double> coefficients_;
    const std::vector<double>* changepoints_ = nullptr;
    std::uint64_t length_ = 0;
    double constant_ = 0.0;
};

double trend_value(const NeuralPanelModel& model, std::string_view series_id, std::uint64_t position);

// For each future feature term, in order, the weight the series applies: the global weight (by position,
// else by name, else 0), the local one (the series' list by position, else its map by name, else
// 0), or their sum, as the term's global/local mode says.
std::vector<double> effective_feature_weights(const NeuralPanelModel& model, std::string_view series_id);

// The feature part of one step in scaled units: additive sum A and multiplicative sum M (which the
// caller multiplies by the trend).
struct FeatureSums {
    double additive = 0.0;
    double multiplicative = 0.0;
};

FeatureSums feature_sums(std::span<const FutureFeatureSpec> specs, std::span<const double> values,
                         std::span<const double> weights);

}  // namespace ferrolinde::neural
