#pragma once

#include <cstddef>

#include "geostats/covariance_kernel.hpp"

namespace ferrolinde::geostats {

// The settings of the nearest-neighbour Gaussian process; the defaults are the Python
// constructor's. The variograms reuse its validation for their anisotropy settings.
struct NearestNeighborGpConfig {
    CovarianceKernel kernel = CovarianceKernel::Exponential;
    double range = 1.0;
    double sill = 1.0;
    double nugget = 1.0e-6;
    double anisotropy_angle_degrees = 0.0;
    double anisotropy_scaling = 1.0;
    std::size_t n_neighbors = 16;
    // A k-d tree is built only when the training set has more rows than this (0 included).
    std::size_t brute_force_threshold = 2048;
    // Training points this close (inclusive) are duplicates; 0 means exact equality.
    double duplicate_tolerance = 0.0;

    // Checks range, sill, nugget, the angle, the scaling, duplicate_tolerance and n_neighbors in
    // this order (the order Python callers see) and throws the first failure.
    void validate() const;
};

}  // namespace ferrolinde::geostats
