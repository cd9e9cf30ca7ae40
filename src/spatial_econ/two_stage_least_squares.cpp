/*
 * Fits the spatial lag model by two-stage least squares: W y is instrumented by [1, X, W X], its
 * first-stage projection joins [1, X] in a second least-squares fit, and the last coefficient is
 * taken as rho. Fitted values use the observed W y rather than the projection, and shared
 * diagnostics then finish the model.
 */
#include "spatial_econ/diagnostics.hpp"
#include "spatial_econ/estimators.hpp"

namespace ferrolinde::spatial_econ {

SpatialRegressionModel fit_spatial_two_stage_least_squares(const Rows& x, std::vector<double> y,
                                                           const geo_core::SpatialWeights& weights,
                                                           const accelerator::BackendSelection& selection,
                                                           FilterMethod method) {
    const std::vector<double> lagged_y = spatial_lag(weights, y, selection);
    const Rows lagged_x = spatial_lag_matrix(weights, x, selection);
    // Each instrument row is 1, then the p features, then their p lags: 2p + 1 columns, the count
    // passed to the check below.
    Rows instruments = with_intercept_column(x);
    for (std::size_t row = 0; row < instruments.size(); ++row) {
        instruments[row].insert(instruments[row].end(), lagged_x[row].begin(), lagged_x[row].end());
    }
    // x must be non-empty here, since its first row gives p.
    const std::size_t p = x.front().size();
    require_more_observations_than_parameters("spatial two-stage least-squares first stage", y.size(), 2 * p + 1);
    const std::vector<double> first_stage = solve_least_squares(instruments, lagged_y, selection);
    const std::vector<double> projected_lag = design_mean(instruments, first_stage, selection);
    Rows design = with_intercept_column(x);
    append_column(design, projected_lag);
    // delta holds the intercept, the p coefficients, then rho last; e.g. p = 3 gives 5 entries
    // with rho at index 4.
    const std::vector<double> delta = solve_least_squares(design, y, selection);
    Estimates estimates;
    estimates.kind = SpatialRegressionKind::SpatialTwoStageLeastSquares;
    estimates.intercept = delta.front();
    estimates.coefficients.assign(delta.begin() + 1, delta.begin() + 1 + static_cast<std::ptrdiff_t>(p));
    const double rho = delta.back();
    // rho is checked against the bound taken from W before it is stored.
    const double bound = require_positive_spatial_weight(weights);
    check_admissible_parameter("rho", rho, bound);
    estimates.rho = rho;
    const std::vector<double> mean = linear_predictor(estimates.coefficients, x, selection, estimates.intercept);
    estimates.fitted_values.resize(mean.size());
    for (std::size_t row = 0; row < mean.size(); ++row) estimates.fitted_values[row] = lagged_y[row] * rho + mean[row];
    return compute_spatial_diagnostics(std::move(estimates), std::move(y), weights, selection, method);
}

}  // namespace ferrolinde::spatial_econ
