#pragma once

#include <optional>
#include <vector>

#include "accelerator/backend.hpp"
#include "geo_core/spatial_weights.hpp"
#include "spatial_econ/spatial_filter.hpp"
#include "spatial_econ/spatial_regression_model.hpp"

namespace ferrolinde::spatial_econ {

// What an estimator hands to the diagnostics: its estimates and fitted values.
struct Estimates {
    SpatialRegressionKind kind = SpatialRegressionKind::Ols;
    std::vector<double> coefficients;
    std::vector<double> durbin_coefficients;
    std::optional<double> rho;
    std::optional<double> lambda;
    double intercept = 0.0;
    std::optional<double> log_likelihood;
    std::vector<double> fitted_values;
};

// The last step of every fit: residuals, log-likelihood criteria, the direct, indirect and total
// effects (models with rho), residual Moran's I and the rest of the statistics, assembled into the
// model (whose backend is the CPU selection; the fit puts its own in place). `filter`, when given,
// is the fit's own filter of `weights`, reused for the effects; otherwise one is built with
// `method`.
SpatialRegressionModel compute_spatial_diagnostics(Estimates estimates, std::vector<double> y,
                                                   const geo_core::SpatialWeights& weights,
                                                   const accelerator::BackendSelection& selection,
                                                   FilterMethod method, const SpatialFilter* filter = nullptr);

}  // namespace ferrolinde::spatial_econ
