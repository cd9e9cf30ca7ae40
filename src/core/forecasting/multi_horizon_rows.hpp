#pragma once

// The training sets of the multi-horizon boosted forecasters and the single-row evaluation of a
// boosted model. A training row for horizon h sits at an origin o of a series (o + h inside the
// series): its features are the lag features of the history prefix 0 … o at the timestamp h steps
// after the origin, its target the value of row o + h. Origins whose prefix is too short for the
// layout are dropped silently.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/booster/fit.hpp"
#include "core/forecasting/frame.hpp"
#include "core/forecasting/lag_features/config.hpp"
#include "core/tree/model.hpp"

namespace ferrolinde::core {

// The training set of horizon h, rows by series id, then origin, with the layout's names as an
// all-Numeric schema. No row at all: "not enough history to build direct forecast training rows".
DirectTrainingRows build_direct_training_rows(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                              std::uint64_t h);

// The same over the origins whose history position (0-based over all series in id order, that is
// the frame's row index) has a baseline value; the target is the value h steps on minus that
// baseline. Positions beyond the vector have none.
DirectTrainingRows build_residual_training_rows(const ForecastFrame& frame, const LagFeatureLayout& layout,
                                                std::uint64_t h, std::span<const std::optional<double>> baseline);

// The model on one dense row without a matrix: lr × each tree's value summed from −0.0 in tree
// order, plus the initial prediction, then the prediction transform. No accelerator.
double predict_model_row(const Model& model, std::span<const double> row);

}  // namespace ferrolinde::core
