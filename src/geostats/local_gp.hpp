#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "geostats/nearest_neighbor_gp_config.hpp"

namespace ferrolinde::geostats {

// The prediction at one query: the training rows used (nearest first), the conditional mean and
// the conditional variance (never negative).
struct GpPrediction {
    std::vector<std::size_t> neighbors;
    double mean = 0.0;
    double variance = 0.0;

    bool operator==(const GpPrediction&) const = default;
};

// Solves K w = b for a symmetric m x m matrix K (row-major) by a Cholesky factorisation, retrying
// with 1e-11, then a further 1e-10, 1e-9 and 1e-8 added to the diagonal; LinearSolve
// "covariance matrix is not positive definite after jitter 0.00000001" when all five attempts fail.
std::vector<double> cholesky_with_jitter(std::vector<double> matrix, std::vector<double> rhs);

// The distances one local prediction needs: query to neighbour a, and neighbour a to neighbour b
// (positions in the neighbour list).
struct LocalDistances {
    std::function<double(std::size_t)> to_query;
    std::function<double(std::size_t, std::size_t)> between;
};

// The Gaussian process conditioned on `neighbors` only: mean around `target_mean`, variance
// sill + nugget minus the explained part, with the checks that reject meaningless results.
GpPrediction local_gp_prediction(const NearestNeighborGpConfig& config, std::vector<std::size_t> neighbors,
                                 std::span<const double> targets, double target_mean, const LocalDistances& distances);

}  // namespace ferrolinde::geostats
