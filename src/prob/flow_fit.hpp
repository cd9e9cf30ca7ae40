#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"

namespace ferrolinde::prob {

// Fits the head's location map to the residuals and its log-scale map to ln(1 + |residual -
// location|), both by ridge least squares over the hidden features, and returns the artifact text.
// An absent backend lets the accelerator choose.
std::string conditional_flow_fit(std::span<const std::vector<double>> hidden, std::span<const double> residuals,
                                 std::span<const double> quantiles, std::uint64_t sample_count,
                                 const std::optional<std::string>& backend);

// Intercept-first weights of the ridge fit (1e-6 on every diagonal entry but the intercept's). The
// normal equations are formed on the CPU in f64, or from rows × (width + 1)² of 16384 on a
// selected accelerator, by its dense kernel in f32; the solve is always on the CPU.
std::vector<double> fit_ridge_weights(std::span<const std::vector<double>> rows, std::span<const double> targets,
                                      const accelerator::BackendSelection& selection);

// Gauss-Jordan elimination with partial pivoting (ties keep the earliest row); a column whose pivot
// is below 1e-12 in magnitude is left as it is. Never fails.
std::vector<double> gauss_jordan_solve(std::vector<std::vector<double>> matrix, std::vector<double> rhs);

}  // namespace ferrolinde::prob
