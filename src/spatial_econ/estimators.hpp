#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "geo_core/spatial_weights.hpp"
#include "spatial_econ/kernels.hpp"
#include "spatial_econ/spatial_regression_model.hpp"

namespace ferrolinde::spatial_econ {

// "{stage} requires more observations than mean parameters ({rows} rows for {parameters}
// parameters)" unless rows > parameters.
void require_more_observations_than_parameters(std::string_view stage, std::size_t rows, std::size_t parameters);

// The spatial lag model by instrumental variables: Wy replaced by its projection on [1, X, WX],
// then least squares of y on [1, X, fitted Wy]. X, y and W have been checked by the fit.
SpatialRegressionModel fit_spatial_two_stage_least_squares(const Rows& x, std::vector<double> y,
                                                           const geo_core::SpatialWeights& weights,
                                                           const accelerator::BackendSelection& selection,
                                                           FilterMethod method);

}  // namespace ferrolinde::spatial_econ
