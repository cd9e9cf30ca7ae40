#pragma once

// Forecaster boxes: a forecasting model as a free-standing owned polymorphic object, made from the
// native model a Python forecaster object holds. The copy is the model's `clone` (options and any
// fitted state), taken under a shared borrow of the object, so the box and the object never affect
// each other afterwards. Boxes carry no Python references and may be used on worker threads.

#include <memory>

#include "core/forecasting/forecaster.hpp"
#include "py/kit/ref.hpp"

namespace ferrolinde::py::forecasting {

using ForecasterBox = std::unique_ptr<core::Forecaster>;

// The model of a Python forecaster object as an ensemble member. The classes are tested in a
// fixed order (NaiveForecaster, SeasonalNaiveForecaster, ThetaForecaster, OptimizedThetaForecaster,
// PiecewiseLinearSeasonalForecaster, ETSForecaster, ArimaForecaster, AutoARIMAForecaster,
// AutoStatsBank, KalmanForecaster, FerrolindeLagForecaster, FerrolindeDirectForecaster,
// RectifiedRecursiveForecaster); the first the object is an instance of decides. ValueError
// "AutoStatsBank cannot be cloned into WeightedEnsembleForecaster" for an AutoStatsBank,
// "WeightedEnsembleForecaster members must be native forecasting models" for any other object.
// An object of a listed class that is being fitted on another thread (borrowed exclusively)
// raises the borrow's RuntimeError rather than passing as "not a native model".
// Call with the interpreter lock held.
ForecasterBox extract_ensemble_member(kit::Borrowed object);

}  // namespace ferrolinde::py::forecasting
