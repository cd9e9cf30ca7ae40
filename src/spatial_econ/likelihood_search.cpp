/*
 * Maximises a concentrated Gaussian log likelihood over a scalar spatial parameter. An objective
 * from spatial_lag_objective or spatial_error_objective filters the response, and for the error
 * model also the design, at a given parameter. It then calls evaluate_spatial_likelihood, which
 * fits least squares, forms residuals and adds the filter's log determinant.
 * search_spatial_parameter evaluates the objective on a 201-point grid inside the admissible
 * interval, in waves sized by concurrent_evaluations, then refines around the best grid point by
 * golden-section search. The objectives hold references, so the data and filter must outlive them.
 */
#include "spatial_econ/likelihood_search.hpp"

#include <cmath>
#include <optional>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "spatial_econ/spatial_econ_error.hpp"

namespace ferrolinde::spatial_econ {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double grid_half_width = 0.999;
// 200 steps give 201 grid points, and index 100 is exactly 0.
constexpr std::size_t grid_steps = 200;
// (sqrt(5) - 1) / 2. Since 1 - g = g^2, each golden-section step can reuse one earlier interior
// point.
constexpr double golden = 0.6180339887498949;
constexpr int golden_steps = 80;
// Rows per task of the fitted values.
constexpr std::size_t row_grain = 4096;

}  // namespace

double gaussian_log_likelihood(std::span<const double> residuals, double log_det) {
    double ssr = 0.0;
    for (double residual : residuals) ssr += residual * residual;
    const double n = static_cast<double>(residuals.size());
    const double sigma2 = ssr / n;
    // Empty residuals give 0/0 = NaN, and a perfect fit gives a variance of 0; both fail here.
    if (!std::isfinite(log_det) || !(std::isfinite(sigma2) && sigma2 > 0.0)) {
        throw_invalid_argument("Gaussian likelihood requires positive finite innovation variance");
    }
    // The value is log_det - n/2 (log(2 pi sigma2) + 1) with sigma2 = SSR / n. Example: residuals
    // 1 and 1 give sigma2 = 1 and the value log_det - 2.838.
    const double value = log_det + (-0.5 * n) * (std::log(sigma2 * two_pi) + 1.0);
    if (!std::isfinite(value)) throw_invalid_argument("Gaussian log likelihood is not finite");
    return value;
}

Candidate evaluate_spatial_likelihood(const Rows& design, std::span<const double> response, const SpatialFilter& filter,
                                      double bound, double theta) {
    base::check_interrupt();
    std::vector<double> coefficients = normal_equations_least_squares(design, response);
    std::vector<double> residuals(response.size());
    // Each task writes only its own rows of residuals, so the tasks do not overlap.
    base::parallel_for(response.size(), row_grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            double fitted = 0.0;
            const auto& values = design[row];
            for (std::size_t column = 0; column < coefficients.size(); ++column) fitted += values[column] * coefficients[column];
            residuals[row] = response[row] - fitted;
        }
    });
    // The parameter is checked only after the regression, just before the log determinant that
    // needs it to be admissible.
    check_admissible_parameter("spatial parameter", theta, bound);
    base::check_interrupt();
    const double log_det = filter.log_abs_determinant(theta);
    if (!std::isfinite(log_det)) throw_invalid_argument("spatial log determinant is not finite");
    const double log_likelihood = gaussian_log_likelihood(residuals, log_det);
    return Candidate{std::move(coefficients), theta, log_likelihood};
}

std::size_t concurrent_evaluations(const SpatialFilter& filter) {
    // A zero byte estimate counts as 1, and at least one evaluation always runs. Example: a budget
    // of 1 GiB and 256 MiB per evaluation allow 4.
    const std::size_t bytes = std::max<std::size_t>(filter.evaluation_bytes(), 1);
    return std::max<std::size_t>(memory_budget_bytes() / bytes, 1);
}

Candidate search_spatial_parameter(double bound, const SpatialObjective& objective, std::size_t concurrency) {
    const double half_width = grid_half_width * bound;
    std::vector<double> grid(grid_steps + 1);
    for (std::size_t index = 0; index <= grid_steps; ++index) {
        // Points are evenly spaced from -0.999 b to 0.999 b, staying inside the open interval; the
        // step is 0.00999 b.
        grid[index] = (static_cast<double>(index) * (half_width + half_width)) / static_cast<double>(grid_steps) - half_width;
    }
    // Waves of at most `concurrency` grid points, each wave in parallel: the dense form holds an
    // n x n matrix per evaluation in flight.
    std::vector<std::optional<Candidate>> candidates(grid.size());
    const std::size_t wave = std::max<std::size_t>(concurrency, 1);
    for (std::size_t first = 0; first < grid.size(); first += wave) {
        const std::size_t count = std::min(wave, grid.size() - first);
        base::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t offset = begin; offset < end; ++offset) candidates[first + offset] = objective(grid[first + offset]);
        });
    }
    std::size_t best = 0;
    for (std::size_t index = 1; index < candidates.size(); ++index) {
        // The >= comparison lets ties go to the later grid point. Every slot has been filled by
        // the waves above.
        if (candidates[index]->log_likelihood >= candidates[best]->log_likelihood) best = index;
    }
    // A best point at either end has no neighbour on one side to bracket the refinement.
    if (best == 0 || best == grid_steps) {
        throw_invalid_argument("spatial likelihood optimum reached the admissible stability boundary");
    }
    double low = grid[best - 1];
    double high = grid[best + 1];
    // The bracket spans the two neighbours of the best grid point, with c at 0.382 and d at 0.618
    // of its width.
    const double step = (high - low) * golden;
    double c = high - step;
    Candidate at_c = objective(c);
    double d = step + low;
    Candidate at_d = objective(d);
    for (int iteration = 0; iteration < golden_steps; ++iteration) {
        // The side with the lower value is dropped and the surviving interior point is reused.
        // Each of the 80 steps costs one evaluation and shrinks the bracket by a factor of 0.618.
        if (at_c.log_likelihood > at_d.log_likelihood) {
            high = d;
            d = c;
            at_d = std::move(at_c);
            c = (high - low) * (-golden) + high;
            at_c = objective(c);
        } else {
            low = c;
            c = d;
            at_c = std::move(at_d);
            d = (high - low) * golden + low;
            at_d = objective(d);
        }
    }
    // The grid optimum is kept unless a golden-section point is strictly better.
    Candidate chosen = std::move(*candidates[best]);
    if (at_c.log_likelihood > chosen.log_likelihood) chosen = std::move(at_c);
    if (at_d.log_likelihood > chosen.log_likelihood) chosen = std::move(at_d);
    check_admissible_parameter("spatial dependence parameter", chosen.parameter, bound);
    return chosen;
}

SpatialObjective spatial_lag_objective(const std::vector<double>& y, const std::vector<double>& lagged_y,
                                       const Rows& design, const SpatialFilter& filter, double bound) {
    return [&y, &lagged_y, &design, &filter, bound](double rho) {
        std::vector<double> response(y.size());
        // Lag model: the response becomes y - rho W y while the design stays fixed.
        for (std::size_t row = 0; row < y.size(); ++row) response[row] = y[row] - lagged_y[row] * rho;
        return evaluate_spatial_likelihood(design, response, filter, bound, rho);
    };
}

SpatialObjective spatial_error_objective(const std::vector<double>& y, const std::vector<double>& lagged_y,
                                         const Rows& design, const Rows& lagged_design, const SpatialFilter& filter,
                                         double bound) {
    return [&y, &lagged_y, &design, &lagged_design, &filter, bound](double lambda) {
        std::vector<double> response(y.size());
        Rows filtered(design.size());
        for (std::size_t row = 0; row < y.size(); ++row) {
            // Error model: y and each column of X are both filtered as v - lambda W v, so
            // lagged_design must match design row for row.
            response[row] = y[row] - lagged_y[row] * lambda;
            const auto& values = design[row];
            const auto& lagged = lagged_design[row];
            auto& target = filtered[row];
            target.resize(values.size());
            for (std::size_t column = 0; column < values.size(); ++column) target[column] = values[column] - lagged[column] * lambda;
        }
        return evaluate_spatial_likelihood(filtered, response, filter, bound, lambda);
    };
}

}  // namespace ferrolinde::spatial_econ
