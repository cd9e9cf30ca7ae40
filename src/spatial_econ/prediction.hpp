#pragma once

#include <cstdint>
#include <vector>

#include "accelerator/backend.hpp"
#include "geo_core/spatial_weights.hpp"

namespace ferrolinde::spatial_econ {

// Above this many units the CPU prediction solves I - rho W sparsely instead of densely.
inline constexpr std::uint64_t dense_prediction_limit = 4096;

// y with y = rho W y + mean. On the CPU (a "cpu" selection, or fewer than 16384 stored weights) a
// direct solve of (I - rho W) y = mean: dense up to `dense_prediction_limit` units, sparse above.
// Otherwise the fixed-point iteration on the accelerator in single precision: at most 512 updates,
// stopping when the largest change is at most 2e-6 max(1, largest |y|); a non-finite iterate or
// no convergence is SpatialEconError::Accelerator.
std::vector<double> solve_spatial_lag_fixed_point(std::vector<double> mean, const geo_core::SpatialWeights& weights,
                                                  const accelerator::BackendSelection& selection, double rho);

}  // namespace ferrolinde::spatial_econ
