#pragma once

// The closed-form trend fit of the neural panel forecaster: weighted ridge least squares through the
// normal equations, solved by Gauss-Jordan elimination with partial pivoting. Everything runs on the
// CPU in 64-bit floats: the trend's hinge columns are nearly collinear at the ridge strength the fit
// uses (1e-6), and Gram products accumulated in 32-bit floats can corrupt the coefficients, while
// the system has at most n_changepoints + 2 unknowns, so the accelerator would save nothing.

#include <optional>
#include <vector>

namespace ferrolinde::neural {

// Coefficients minimising sum_i w+_i (y_i - x_i b)^2 + lambda |b|^2, with w+ = max(w, 0) (a NaN
// weight counts as 0) over the first min(rows, targets, weights) observations; p is the first
// row's length. No rows give no coefficients; a singular system gives p zeros (not an error).
std::vector<double> solve_weighted_ridge(const std::vector<std::vector<double>>& design, const std::vector<double>& y,
                                         const std::vector<double>& weights, double lambda);

// Solves A x = r for a square A; nullopt when a pivot's magnitude falls below 1e-12. The pivot of a
// column is the row of largest magnitude from the diagonal down, ties going to the later row.
std::optional<std::vector<double>> gauss_jordan_solve(std::vector<std::vector<double>> a, std::vector<double> r);

}  // namespace ferrolinde::neural
