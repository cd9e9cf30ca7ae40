/*
 * Predicts one query with a Gaussian process conditioned on its neighbours only.
 * local_gp_prediction builds the neighbour covariance (sill times kernel correlation, plus nugget
 * on the diagonal) and the query cross-covariance, then solves for weights with
 * cholesky_with_jitter. That solver factorises the matrix, retries with growing diagonal jitter,
 * and solves with forward and back substitution. Non-finite results, and negative ones beyond a
 * relative tolerance, become LinearSolve errors.
 */
#include "geostats/local_gp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/number_text.hpp"
#include "geostats/geostats_error.hpp"

namespace ferrolinde::geostats {

namespace {

// The diagonal increments of attempts 1 to 4, added cumulatively.
constexpr double jitter_steps[] = {1e-11, 1e-10, 1e-9, 1e-8};

// L (row-major, lower triangle) with K = L L^T, row by row; false when a pivot is not finite and
// positive.
bool cholesky(const std::vector<double>& matrix, std::size_t m, std::vector<double>& lower) {
    // Zeroing keeps the upper triangle at zero, since `lower` is reused from a failed attempt.
    lower.assign(m * m, 0.0);
    for (std::size_t row = 0; row < m; ++row) {
        for (std::size_t column = 0; column <= row; ++column) {
            double total = 0.0;
            for (std::size_t inner = 0; inner < column; ++inner) {
                // Dot product of the already computed parts of L's rows `row` and `column`.
                total += lower[row * m + inner] * lower[column * m + inner];
            }
            if (column < row) {
                // The divisor is an earlier pivot's square root, which was already checked to be
                // positive.
                lower[row * m + column] = (matrix[row * m + column] - total) / lower[column * m + column];
            } else {
                const double pivot = matrix[row * m + row] - total;
                // The negated test also rejects a NaN pivot, which a plain `pivot <= 0` would let
                // through.
                if (!(std::isfinite(pivot) && pivot > 0.0)) return false;
                lower[row * m + row] = std::sqrt(pivot);
            }
        }
    }
    return true;
}

// Solves L y = b, then L^T x = y, reading L^T(row, inner) as lower[inner * m + row].
std::vector<double> solve_factored(const std::vector<double>& lower, std::size_t m, const std::vector<double>& rhs) {
    std::vector<double> forward(m);
    for (std::size_t row = 0; row < m; ++row) {
        double total = rhs[row];
        for (std::size_t inner = 0; inner < row; ++inner) total -= lower[row * m + inner] * forward[inner];
        forward[row] = total / lower[row * m + row];
    }
    std::vector<double> solution(m);
    // Counts down from m - 1 to 0 without unsigned wrap-around.
    for (std::size_t row = m; row-- > 0;) {
        double total = forward[row];
        for (std::size_t inner = row + 1; inner < m; ++inner) total -= lower[inner * m + row] * solution[inner];
        solution[row] = total / lower[row * m + row];
    }
    return solution;
}

[[noreturn]] void materially_negative(std::string_view subject, double value, double tolerance) {
    throw GeostatsError::linear_solve(fmt::format("{} is materially negative ({}, tolerance {})", subject,
                                                  base::number_text(value), base::number_text(tolerance)));
}

}  // namespace

std::vector<double> cholesky_with_jitter(std::vector<double> matrix, std::vector<double> rhs) {
    const std::size_t m = rhs.size();
    std::vector<double> lower;
    // Attempt 0 uses the matrix unchanged. The by-value copy is modified in place, so jitter
    // accumulates: 1e-11 on attempt 1, 1.1e-10 on attempt 2, up to 1.111e-8 on attempt 4.
    for (std::size_t attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) {
            for (std::size_t row = 0; row < m; ++row) matrix[row * m + row] += jitter_steps[attempt - 1];
        }
        if (cholesky(matrix, m, lower)) return solve_factored(lower, m, rhs);
    }
    throw GeostatsError::linear_solve(
        fmt::format("covariance matrix is not positive definite after jitter {}", base::number_text(jitter_steps[3])));
}

GpPrediction local_gp_prediction(const NearestNeighborGpConfig& config, std::vector<std::size_t> neighbors,
                                 std::span<const double> targets, double target_mean, const LocalDistances& distances) {
    // With no neighbours (m = 0), the solve returns nothing, the mean is target_mean and the
    // variance is sill + nugget.
    const std::size_t m = neighbors.size();
    std::vector<double> residuals(m);
    std::vector<double> cross(m);
    std::vector<double> covariance(m * m);
    for (std::size_t a = 0; a < m; ++a) {
        residuals[a] = targets[neighbors[a]] - target_mean;
        // No nugget between the query and a training point, even at distance 0.
        cross[a] = config.sill * correlation(config.kernel, distances.to_query(a) / config.range);
        for (std::size_t b = 0; b < m; ++b) {
            covariance[a * m + b] = config.sill * correlation(config.kernel, distances.between(a, b) / config.range);
            if (a == b) covariance[a * m + b] += config.nugget;
        }
    }
    // The weights are the simple-kriging weights K⁻¹ k, and `cross` is kept for the variance
    // reduction k·w.
    const auto weights = cholesky_with_jitter(std::move(covariance), cross);
    double adjustment = 0.0;
    for (std::size_t a = 0; a < m; ++a) adjustment += weights[a] * residuals[a];
    const double mean = target_mean + adjustment;
    if (!std::isfinite(mean) || !std::all_of(weights.begin(), weights.end(), [](double w) { return std::isfinite(w); })) {
        throw GeostatsError::linear_solve("GP prediction produced non-finite weights or mean");
    }
    double reduction = 0.0;
    for (std::size_t a = 0; a < m; ++a) reduction += cross[a] * weights[a];
    if (!std::isfinite(reduction)) throw GeostatsError::linear_solve("GP variance reduction is not finite");
    constexpr double smallest_normal = std::numeric_limits<double>::min();
    const double prior = config.sill + config.nugget;
    // The smallest-normal floor keeps the tolerance positive when the prior is 0. For example,
    // with prior 2 the tolerance is 2e-10, so a reduction of -1e-12 clamps to 0 while -1e-9
    // throws.
    const double reduction_tolerance = std::max(std::abs(prior), smallest_normal) * 1e-10;
    if (reduction < -reduction_tolerance) materially_negative("GP variance reduction", reduction, reduction_tolerance);
    const double explained = std::max(reduction, 0.0);
    const double variance = prior - explained;
    if (!std::isfinite(variance)) throw GeostatsError::linear_solve("GP prediction variance is not finite");
    // Scaling by the larger of prior and explained sizes the tolerance to the magnitudes being
    // subtracted, not to their small difference.
    double scale = std::max(prior, explained);
    if (std::isnan(scale)) scale = prior;
    const double variance_tolerance = std::max(scale, smallest_normal) * 1e-10;
    if (variance < -variance_tolerance) materially_negative("GP prediction variance", variance, variance_tolerance);
    // A variance that is slightly negative, within the tolerance, is reported as 0.
    return GpPrediction{std::move(neighbors), mean, std::max(variance, 0.0)};
}

}  // namespace ferrolinde::geostats
