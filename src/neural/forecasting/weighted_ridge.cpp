/*
 * Builds the weighted normal equations (X^T W X + lambda I) b = X^T W y from the design rows and
 * solves them by Gauss-Jordan elimination on copies of the matrix and right-hand side. The solver
 * reports a vanishing pivot as nullopt, and the ridge wrapper turns that into zero coefficients.
 */
#include "neural/forecasting/weighted_ridge.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ferrolinde::neural {

std::vector<double> solve_weighted_ridge(const std::vector<std::vector<double>>& design, const std::vector<double>& y,
                                         const std::vector<double>& weights, double lambda) {
    if (design.empty()) return {};
    const std::size_t p = design.front().size();
    const std::size_t observations = std::min({design.size(), y.size(), weights.size()});
    std::vector<std::vector<double>> normal(p, std::vector<double>(p, 0.0));
    std::vector<double> rhs(p, 0.0);
    for (std::size_t obs = 0; obs < observations; ++obs) {
        const std::vector<double>& x = design[obs];
        // max(NaN, 0) must be 0: the comparison is written so that NaN fails it.
        const double weight = weights[obs] > 0.0 ? weights[obs] : 0.0;
        for (std::size_t k = 0; k < p; ++k) {
            // Each sum is built as new term plus old total in observation order, so the result
            // depends only on the inputs and their order.
            const double weighted = x[k] * weight;
            rhs[k] = weighted * y[obs] + rhs[k];
            // Only the upper triangle is accumulated; it is mirrored below.
            for (std::size_t l = k; l < p; ++l) normal[k][l] = weighted * x[l] + normal[k][l];
        }
    }
    for (std::size_t row = 0; row < p; ++row) {
        // lambda goes on every diagonal entry; a lambda above 1e-12 keeps an all-zero design
        // column from leaving a zero pivot.
        normal[row][row] = normal[row][row] + lambda;
        for (std::size_t column = 0; column < row; ++column) normal[row][column] = normal[column][row];
    }
    std::optional<std::vector<double>> solution = gauss_jordan_solve(std::move(normal), std::move(rhs));
    if (!solution) return std::vector<double>(p, 0.0);
    return std::move(*solution);
}

std::optional<std::vector<double>> gauss_jordan_solve(std::vector<std::vector<double>> a, std::vector<double> r) {
    const std::size_t n = a.size();
    for (std::size_t column = 0; column < n; ++column) {
        std::size_t pivot = column;
        for (std::size_t row = column + 1; row < n; ++row) {
            // The negated comparison moves the pivot to the later row on equal magnitudes, and
            // also whenever either magnitude is NaN.
            if (!(std::fabs(a[pivot][column]) > std::fabs(a[row][column]))) pivot = row;
        }
        const double pivot_value = a[pivot][column];
        if (std::fabs(pivot_value) < 1e-12) return std::nullopt;
        std::swap(a[column], a[pivot]);
        std::swap(r[column], r[pivot]);
        const double divisor = a[column][column];
        // Normalising from the pivot column onward is enough because earlier columns of this row
        // were already eliminated.
        for (std::size_t j = column; j < n; ++j) a[column][j] = a[column][j] / divisor;
        r[column] = r[column] / divisor;
        for (std::size_t row = 0; row < n; ++row) {
            if (row == column) continue;
            const double factor = a[row][column];
            // Rows whose entry is below 1e-12 in magnitude, or NaN, are left unchanged for this
            // column.
            if (!(std::fabs(factor) >= 1e-12)) continue;
            for (std::size_t j = column; j < n; ++j) a[row][j] = a[row][j] - a[column][j] * factor;
            r[row] = r[row] - factor * r[column];
        }
    }
    // After every column has been processed, a has been reduced to the identity, so r holds the
    // solution.
    return r;
}

}  // namespace ferrolinde::neural
