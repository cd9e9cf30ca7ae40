#pragma once

// The ridge-regularised linear readout of the representation report: normal equations over the
// design rows (1, x), a small ridge on every coefficient but the intercept, a Gauss-Jordan solve
// with partial pivoting, and the mean squared error of its predictions.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"

namespace ferrolinde::geo_causal {

using FeatureRows = std::vector<std::vector<double>>;

// Solves a·x = b in place by Gauss-Jordan elimination: per column the row with the largest
// magnitude (the first on ties) becomes the pivot; a pivot below 1e-12 in magnitude skips its
// column, leaving that unknown whatever the other steps leave in b. Returns b.
std::vector<double> solve_gauss_jordan(std::vector<std::vector<double>> a, std::vector<double> b);

// Coefficients (intercept first) of the ridge readout fitted on `rows` (positions into the
// features and outcomes). Large systems on an accelerator form the normal equations in single
// precision with the dense layer; everything else accumulates in double precision in row order.
std::vector<double> fit_ridge_readout(const FeatureRows& features,
                                      std::span<const double> outcomes,
                                      std::span<const std::size_t> rows,
                                      const accelerator::BackendSelection& selection);

// Mean squared error of the readout `beta` over `rows`, the predictions scored by the affine
// operation.
double readout_mse(const FeatureRows& features,
                   std::span<const double> outcomes,
                   std::span<const std::size_t> rows,
                   std::span<const double> beta,
                   const accelerator::BackendSelection& selection);

}  // namespace ferrolinde::geo_causal
