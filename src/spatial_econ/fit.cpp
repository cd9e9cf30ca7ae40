// The entry of the spatial regression estimators and the estimators of ordinary least squares and
// of the three maximum-likelihood kinds; two-stage least squares is in two_stage_least_squares.cpp.

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "accelerator/backend.hpp"
#include "spatial_econ/diagnostics.hpp"
#include "spatial_econ/estimators.hpp"
#include "spatial_econ/kernels.hpp"
#include "spatial_econ/likelihood_search.hpp"
#include "spatial_econ/spatial_regression_model.hpp"

namespace ferrolinde::spatial_econ {

// Passes only when rows strictly exceed parameters. OLS with 2 features counts 3 parameters, so 3
// rows throw with "3 rows for 3 parameters" and 4 rows pass.
void require_more_observations_than_parameters(std::string_view stage, std::size_t rows, std::size_t parameters) {
    if (rows > parameters) return;
    throw_invalid_argument(fmt::format("{} requires more observations than mean parameters ({} rows for {} parameters)",
                                       stage, rows, parameters));
}

namespace {

// Regresses y on [1, X]; beta's first element is the intercept and the rest follow X's columns.
SpatialRegressionModel fit_ordinary_least_squares(const Rows& x, std::vector<double> y,
                                                  const geo_core::SpatialWeights& weights,
                                                  const accelerator::BackendSelection& selection, FilterMethod method) {
    const Rows design = with_intercept_column(x);
    const std::size_t p = x.front().size();
    require_more_observations_than_parameters("OLS", y.size(), p + 1);
    std::vector<double> beta = solve_least_squares(design, y, selection);
    std::vector<double> fitted = design_mean(design, beta, selection);
    std::vector<double> residuals(y.size());
    for (std::size_t row = 0; row < y.size(); ++row) residuals[row] = y[row] - fitted[row];
    const double log_likelihood = gaussian_log_likelihood(residuals, 0.0);
    Estimates estimates;
    estimates.kind = SpatialRegressionKind::Ols;
    estimates.intercept = beta.front();
    estimates.coefficients.assign(beta.begin() + 1, beta.end());
    estimates.log_likelihood = log_likelihood;
    estimates.fitted_values = std::move(fitted);
    // OLS sets no rho, so diagnostics computes no effects and builds no filter.
    return compute_spatial_diagnostics(std::move(estimates), std::move(y), weights, selection, method);
}

// Serves both the lag and Durbin kinds. Durbin appends WX after [1, X], so the coefficients run
// intercept, then p betas, then p thetas.
SpatialRegressionModel fit_spatial_maximum_likelihood(const Rows& x, std::vector<double> y,
                                                      const geo_core::SpatialWeights& weights,
                                                      const accelerator::BackendSelection& selection,
                                                      FilterMethod method, bool durbin) {
    // Wy is computed once and used both by the objective and for the fitted values.
    const std::vector<double> lagged_y = spatial_lag(weights, y, selection);
    Rows design = with_intercept_column(x);
    if (durbin) {
        const Rows lagged_x = spatial_lag_matrix(weights, x, selection);
        for (std::size_t row = 0; row < design.size(); ++row) {
            design[row].insert(design[row].end(), lagged_x[row].begin(), lagged_x[row].end());
        }
    }
    const std::size_t columns = design.front().size();
    // The parameters are the design's columns plus one for rho.
    require_more_observations_than_parameters(durbin ? "spatial Durbin maximum likelihood" : "spatial lag maximum likelihood",
                                              y.size(), columns + 1);
    // bound is handed to both the objective and the search for rho.
    const double bound = require_positive_spatial_weight(weights);
    // One filter serves the search and is then handed to the diagnostics, so the effects reuse it.
    const SpatialFilter filter(weights, method);
    const Candidate best = search_spatial_parameter(
        bound, spatial_lag_objective(y, lagged_y, design, filter, bound), concurrent_evaluations(filter));
    const std::size_t p = x.front().size();
    Estimates estimates;
    estimates.kind = durbin ? SpatialRegressionKind::SpatialDurbin : SpatialRegressionKind::SpatialLag;
    estimates.intercept = best.coefficients.front();
    // The offset is cast to ptrdiff_t because iterator arithmetic takes a signed distance.
    estimates.coefficients.assign(best.coefficients.begin() + 1, best.coefficients.begin() + 1 + static_cast<std::ptrdiff_t>(p));
    if (durbin) estimates.durbin_coefficients.assign(best.coefficients.begin() + 1 + static_cast<std::ptrdiff_t>(p), best.coefficients.end());
    estimates.rho = best.parameter;
    estimates.log_likelihood = best.log_likelihood;
    std::vector<double> mean = design_mean(design, best.coefficients, selection);
    // Fitted values are rho Wy plus the design mean. Example: rho 0.5, Wy 4 and mean 1 give 3.
    for (std::size_t row = 0; row < mean.size(); ++row) mean[row] = lagged_y[row] * best.parameter + mean[row];
    estimates.fitted_values = std::move(mean);
    return compute_spatial_diagnostics(std::move(estimates), std::move(y), weights, selection, method, &filter);
}

// Counts p + 2 parameters: the intercept, p coefficients and lambda. The whole design, intercept
// column included, is lagged for the objective.
SpatialRegressionModel fit_spatial_error_maximum_likelihood(const Rows& x, std::vector<double> y,
                                                            const geo_core::SpatialWeights& weights,
                                                            const accelerator::BackendSelection& selection,
                                                            FilterMethod method) {
    const Rows design = with_intercept_column(x);
    const std::size_t p = x.front().size();
    require_more_observations_than_parameters("spatial error maximum likelihood", y.size(), p + 2);
    const std::vector<double> lagged_y = spatial_lag(weights, y, selection);
    const Rows lagged_design = spatial_lag_matrix(weights, design, selection);
    const double bound = require_positive_spatial_weight(weights);
    const SpatialFilter filter(weights, method);
    const Candidate best = search_spatial_parameter(
        bound, spatial_error_objective(y, lagged_y, design, lagged_design, filter, bound), concurrent_evaluations(filter));
    const double lambda = best.parameter;
    const std::vector<double> mean = design_mean(design, best.coefficients, selection);
    // u = y - design mean, innovation = u - lambda Wu, and fitted = y - innovation. Example: y 5,
    // mean 3, Wu 2 and lambda 0.5 give u 2, innovation 1 and fitted 4.
    std::vector<double> errors(y.size());
    for (std::size_t row = 0; row < y.size(); ++row) errors[row] = y[row] - mean[row];
    const std::vector<double> lagged_errors = spatial_lag(weights, errors, selection);
    std::vector<double> fitted(y.size());
    for (std::size_t row = 0; row < y.size(); ++row) {
        const double innovation = errors[row] - lagged_errors[row] * lambda;
        fitted[row] = y[row] - innovation;
    }
    Estimates estimates;
    estimates.kind = SpatialRegressionKind::SpatialError;
    estimates.intercept = best.coefficients.front();
    // Every coefficient after the intercept is a feature coefficient; this kind has no Durbin
    // terms.
    estimates.coefficients.assign(best.coefficients.begin() + 1, best.coefficients.end());
    estimates.lambda = lambda;
    estimates.log_likelihood = best.log_likelihood;
    estimates.fitted_values = std::move(fitted);
    return compute_spatial_diagnostics(std::move(estimates), std::move(y), weights, selection, method, &filter);
}

// No name means cpu, and the selection is asked to cover the CSR diffusion, affine and dense
// operations.
accelerator::BackendSelection select_fit_backend(const std::optional<std::string>& backend) {
    static constexpr std::array operations = {accelerator::AcceleratorOperation::CsrDiffusion,
                                              accelerator::AcceleratorOperation::Affine,
                                              accelerator::AcceleratorOperation::Dense};
    const std::string_view name = backend ? std::string_view(*backend) : std::string_view("cpu");
    return on_accelerator([&] { return accelerator::select_backend_for_operations(name, operations); });
}

}  // namespace

SpatialRegressionModel SpatialRegressionModel::fit(SpatialRegressionKind kind, std::vector<std::vector<double>> x,
                                                   std::vector<double> y, const geo_core::SpatialWeights& weights,
                                                   const std::optional<std::string>& backend, FilterMethod method) {
    // Selection runs before the input checks, so an error it raises comes ahead of any data error.
    const accelerator::BackendSelection selection = select_fit_backend(backend);
    // Refusing an empty y here is what lets every estimator read x.front(), since x must be as
    // long as y.
    if (y.empty()) throw_invalid_argument("y must contain at least one row");
    if (x.size() != y.size()) throw_invalid_argument("X and y must contain the same number of rows");
    // W must have one node per row of X and y.
    if (x.size() != weights.n_nodes()) throw_invalid_argument("spatial weights row count must match X and y");
    validate_regression_weights(weights);
    validate_regression_inputs(x, x.size(), x.size());
    for (double value : y) {
        if (!std::isfinite(value)) throw_invalid_argument("y must contain only finite values");
    }
    SpatialRegressionModel model;
    switch (kind) {
        case SpatialRegressionKind::Ols:
            model = fit_ordinary_least_squares(x, std::move(y), weights, selection, method);
            break;
        case SpatialRegressionKind::SpatialLag:
            model = fit_spatial_maximum_likelihood(x, std::move(y), weights, selection, method, false);
            break;
        case SpatialRegressionKind::SpatialDurbin:
            model = fit_spatial_maximum_likelihood(x, std::move(y), weights, selection, method, true);
            break;
        case SpatialRegressionKind::SpatialError:
            model = fit_spatial_error_maximum_likelihood(x, std::move(y), weights, selection, method);
            break;
        case SpatialRegressionKind::SpatialTwoStageLeastSquares:
            model = fit_spatial_two_stage_least_squares(x, std::move(y), weights, selection, method);
            break;
    }
    // Replaces the CPU backend that compute_spatial_diagnostics put in the model with the
    // selection actually made.
    model.backend = selection;
    return model;
}

}  // namespace ferrolinde::spatial_econ
