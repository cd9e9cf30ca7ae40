/*
 * Turns a fitted model and X into predictions. The mean is X times the coefficients plus the
 * intercept, plus WX times the Durbin coefficients when they exist. With rho,
 * solve_spatial_lag_fixed_point then finds y = rho W y + mean. It uses a direct CPU solve for a
 * "cpu" selection or sparse weights, and otherwise a single-precision fixed-point iteration on the
 * accelerator. Both the mean and the final result are refused if any value is not finite.
 */
#include <fmt/format.h>

#include <cmath>

#include "base/interrupt.hpp"
#include "spatial_econ/kernels.hpp"
#include "spatial_econ/prediction.hpp"
#include "spatial_econ/spatial_filter.hpp"
#include "spatial_econ/spatial_regression_model.hpp"

namespace ferrolinde::spatial_econ {

namespace {

constexpr int fixed_point_updates = 512;
constexpr double fixed_point_tolerance = 2e-6;

void require_finite_predictions(const std::vector<double>& values) {
    for (double value : values) {
        if (!std::isfinite(value)) {
            throw_invalid_argument(
                "spatial regression predictions are not finite: the model's coefficients applied to X overflow");
        }
    }
}

}  // namespace

std::vector<double> solve_spatial_lag_fixed_point(std::vector<double> mean, const geo_core::SpatialWeights& weights,
                                                  const accelerator::BackendSelection& selection, double rho) {
    const std::size_t n = weights.n_nodes();
    // The direct path runs for a "cpu" selection, or when W stores fewer than accelerated_minimum
    // weights.
    if (selection.selected == "cpu" || weights.nnz() < accelerated_minimum) {
        if (mean.size() != n) throw_invalid_argument("spatial lag mean length must match spatial weights");
        const double bound = require_positive_spatial_weight(weights);
        check_admissible_parameter("spatial parameter", rho, bound);
        if (n > dense_prediction_limit) return SparseSpatialFilter(weights).solve(rho, mean);
        // The dense solve holds n*n doubles: at the 4096-unit limit that is 16,777,216 values,
        // about 134 MB.
        std::vector<double> matrix(n * n);
        fill_dense_spatial_filter(weights, rho, matrix);
        return solve_dense_system(std::move(matrix), n, std::move(mean));
    }
    const double bound = require_positive_spatial_weight(weights);
    check_admissible_parameter("rho", rho, bound);
    if (mean.size() != n) throw_invalid_argument("spatial lag mean length must match spatial weights");
    // W is converted to single precision once and reused by every update.
    const SinglePrecisionCsr single = csr_to_single_precision(weights);
    std::vector<double> current = mean;
    // Each update applies y <- rho W y + mean, starting from y = mean. Interrupt requests are
    // checked once per update.
    for (int update = 0; update < fixed_point_updates; ++update) {
        base::check_interrupt();
        const std::vector<double> lagged = accelerated_spatial_lag(single, current, selection);
        std::vector<double> next(n);
        double change = 0.0;
        double largest = 0.0;
        bool finite = true;
        for (std::size_t row = 0; row < n; ++row) {
            next[row] = lagged[row] * rho + mean[row];
            finite = finite && std::isfinite(next[row]);
            change = std::max(change, std::abs(next[row] - current[row]));
            largest = std::max(largest, std::abs(next[row]));
        }
        // A non-finite iterate would compare as converged (NaN never exceeds the tolerance).
        if (!finite) {
            throw SpatialEconError::accelerator(
                fmt::format("{} spatial-lag fixed-point solve produced non-finite values", selection.selected));
        }
        // The tolerance scales with the largest entry. For example, a largest |y| of 1000 allows a
        // change of 2e-3, while 0.5 allows 2e-6.
        if (change <= fixed_point_tolerance * std::max(1.0, largest)) return next;
        current = std::move(next);
    }
    throw SpatialEconError::accelerator(fmt::format("{} spatial-lag fixed-point solve did not converge", selection.selected));
}

std::vector<double> SpatialRegressionModel::predict(std::vector<std::vector<double>> x,
                                                    const geo_core::SpatialWeights& weights) const {
    validate_regression_weights(weights);
    validate_regression_inputs(x, x.size(), weights.n_nodes());
    // The width of the first row of X must equal the number of fitted coefficients.
    if (x.front().size() != coefficients.size()) {
        throw_invalid_argument(
            fmt::format("X has {} features, but model was fitted with {}", x.front().size(), coefficients.size()));
    }
    std::vector<double> mean = linear_predictor(coefficients, x, backend, intercept);
    if (!durbin_coefficients.empty()) {
        // Durbin models add W X times the Durbin coefficients, with no second intercept.
        const Rows lagged = spatial_lag_matrix(weights, x, backend);
        const std::vector<double> durbin = linear_predictor(durbin_coefficients, lagged, backend, 0.0);
        for (std::size_t row = 0; row < mean.size(); ++row) mean[row] += durbin[row];
    }
    // Finite coefficients and X can still overflow (a coefficient of 1e308, read from a file or
    // fitted on extreme data); an infinite or undefined mean or prediction is refused, not returned.
    require_finite_predictions(mean);
    // Without rho (the OLS and error kinds), the prediction is the mean itself.
    if (!rho) return mean;
    std::vector<double> predictions = solve_spatial_lag_fixed_point(std::move(mean), weights, backend, *rho);
    require_finite_predictions(predictions);
    return predictions;
}

}  // namespace ferrolinde::spatial_econ
