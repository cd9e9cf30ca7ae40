#pragma once

// The maximum-likelihood search over one spatial parameter: the concentrated Gaussian
// log-likelihood at a trial value (coefficients by least squares, log-determinant of I - theta W),
// a grid of 201 values over 0.999 of the admissible interval evaluated in parallel, and 80
// golden-section steps around the best grid point.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "spatial_econ/kernels.hpp"
#include "spatial_econ/spatial_filter.hpp"

namespace ferrolinde::spatial_econ {

// The result of one evaluation.
struct Candidate {
    std::vector<double> coefficients;  // one per design column, intercept first
    double parameter = 0.0;
    double log_likelihood = 0.0;  // finite
};

// log_det + (-0.5 n) (ln(sigma2 2 pi) + 1) with sigma2 = SSR / n.
double gaussian_log_likelihood(std::span<const double> residuals, double log_det);

// The concentrated log-likelihood of `response` on `design` at `theta`, for the admissible bound
// `bound` of the filter's weights.
Candidate evaluate_spatial_likelihood(const Rows& design, std::span<const double> response, const SpatialFilter& filter,
                                      double bound, double theta);

using SpatialObjective = std::function<Candidate(double)>;

// The grid and golden-section search over (-bound, bound). At most `concurrency` grid points are
// evaluated at once (in grid order, so the result does not depend on it).
Candidate search_spatial_parameter(double bound, const SpatialObjective& objective, std::size_t concurrency);

// The lag objective: z = y - rho Wy on the fixed design Z.
SpatialObjective spatial_lag_objective(const std::vector<double>& y, const std::vector<double>& lagged_y,
                                       const Rows& design, const SpatialFilter& filter, double bound);

// The error objective: y - lambda Wy on Z - lambda WZ.
SpatialObjective spatial_error_objective(const std::vector<double>& y, const std::vector<double>& lagged_y,
                                         const Rows& design, const Rows& lagged_design, const SpatialFilter& filter,
                                         double bound);

// How many evaluations of this filter fit into the memory budget at once (at least one).
std::size_t concurrent_evaluations(const SpatialFilter& filter);

}  // namespace ferrolinde::spatial_econ
