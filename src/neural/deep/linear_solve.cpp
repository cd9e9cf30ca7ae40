/*
 * Solves a square linear system on its own copies of the matrix and right-hand side by
 * Gauss-Jordan elimination. The transformed right-hand side is returned as the solution.
 */
#include "neural/deep/linear_solve.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

#include "base/error.hpp"

namespace ferrolinde::neural {

std::vector<double> solve_linear_system(std::vector<std::vector<double>> matrix, std::vector<double> rhs) {
    const std::size_t n = rhs.size();
    // Extra rows, and columns beyond n, are allowed and never read.
    FL_ENSURE(matrix.size() >= n, "linear system has fewer rows than unknowns");
    for (const auto& row : matrix) FL_ENSURE(row.size() >= n, "linear system row shorter than the unknowns");
    for (std::size_t column = 0; column < n; ++column) {
        std::size_t pivot = column;
        for (std::size_t row = column + 1; row < n; ++row) {
            if (std::fabs(matrix[row][column]) > std::fabs(matrix[pivot][column])) pivot = row;
        }
        std::swap(matrix[column], matrix[pivot]);
        std::swap(rhs[column], rhs[pivot]);
        const double divisor = matrix[column][column];
        if (std::fabs(divisor) < 1e-12) continue;
        for (std::size_t k = column; k < n; ++k) matrix[column][k] /= divisor;
        rhs[column] /= divisor;
        // Each pivot clears its column both above and below, so no back-substitution is needed.
        // For example, [[2,0],[0,4]] with rhs [2,8] returns [1,2].
        for (std::size_t row = 0; row < n; ++row) {
            if (row == column) continue;
            const double factor = matrix[row][column];
            if (std::fabs(factor) < 1e-12) continue;
            for (std::size_t k = column; k < n; ++k) matrix[row][k] -= factor * matrix[column][k];
            rhs[row] -= factor * rhs[column];
        }
    }
    return rhs;
}

}  // namespace ferrolinde::neural
