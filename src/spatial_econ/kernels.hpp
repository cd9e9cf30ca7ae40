#pragma once

// The numerical building blocks shared by the spatial regression estimators, their prediction and
// their diagnostics: input checks, the admissible bound of a spatial parameter, linear solves,
// least squares, spatial lags and design products. Kernels that may run on the accelerator decide
// from the backend selection and the size of their work; small work stays on the CPU in double
// precision, large work on a non-CPU backend runs there in single precision. Every failure is a
// SpatialEconError.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "geo_core/spatial_weights.hpp"

namespace ferrolinde::spatial_econ {

using Rows = std::vector<std::vector<double>>;

// Work below this size stays on the CPU whatever the selection.
inline constexpr std::uint64_t accelerated_minimum = 16384;

// W must be a square CSR matrix with in-range columns, finite non-negative values and a zero
// diagonal (stored zeros on the diagonal pass).
void validate_regression_weights(const geo_core::SpatialWeights& weights);

// `rows` must equal `expected`; X non-empty, with features, rectangular and finite. Messages name
// the matrix "X".
void validate_regression_inputs(const Rows& x, std::size_t rows, std::size_t expected);

// Each row as 1.0 followed by its values.
Rows with_intercept_column(const Rows& rows);

// Row i extended by values[i], over the shorter of the two.
void append_column(Rows& rows, std::span<const double> values);

// Per row, the sum of its stored values in stored order.
std::vector<double> weights_row_sums(const geo_core::SpatialWeights& weights);

// b = 1 / (largest row sum), the bound of an admissible spatial parameter.
double require_positive_spatial_weight(const geo_core::SpatialWeights& weights);

// "{name}={value} is outside the admissible interval (-{bound}, {bound})" unless |value| < bound.
void check_admissible_parameter(std::string_view name, double value, double bound);

// I - theta W as a dense row-major n x n matrix, after the bound and admissibility checks (name
// "spatial parameter"). Repeated columns of a row accumulate.
std::vector<double> dense_spatial_filter(const geo_core::SpatialWeights& weights, double theta);

// Writes I - theta W into `out` (n * n values, row-major) without any check.
void fill_dense_spatial_filter(const geo_core::SpatialWeights& weights, double theta, std::span<double> out);

// x with A x = r, by Gauss-Jordan elimination with partial pivoting (the first row of the largest
// magnitude wins); systems wider than one panel go through the blocked LU with the same pivot
// rule and tolerance.
std::vector<double> solve_linear_system(Rows a, std::vector<double> r);

// The same for a dense row-major n x n matrix.
std::vector<double> solve_dense_system(std::vector<double> a, std::size_t n, std::vector<double> r);

// Least squares by the normal equations, accumulated observation by observation.
std::vector<double> normal_equations_least_squares(const Rows& x, std::span<const double> y);

// Least squares with the cross products formed on the accelerator when the work is large enough.
std::vector<double> solve_least_squares(const Rows& x, std::span<const double> y,
                                        const accelerator::BackendSelection& selection);

// W v.
std::vector<double> spatial_lag(const geo_core::SpatialWeights& weights, std::span<const double> v,
                                const accelerator::BackendSelection& selection);

// W X, as rows.
Rows spatial_lag_matrix(const geo_core::SpatialWeights& weights, const Rows& x,
                        const accelerator::BackendSelection& selection);

// Per row, sum_j z_ij beta_j.
std::vector<double> design_mean(const Rows& design, std::span<const double> coefficients,
                                const accelerator::BackendSelection& selection);

// Per row, sum_j x_ij beta_j + intercept.
std::vector<double> linear_predictor(std::span<const double> coefficients, const Rows& x,
                                     const accelerator::BackendSelection& selection, double intercept);

// W in the accelerator's single-precision CSR form.
struct SinglePrecisionCsr {
    std::vector<std::uint32_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> data;
};

SinglePrecisionCsr csr_to_single_precision(const geo_core::SpatialWeights& weights);

// W v on the accelerator in single precision, widened to double.
std::vector<double> accelerated_spatial_lag(const SinglePrecisionCsr& weights, std::span<const double> v,
                                            const accelerator::BackendSelection& selection);

// Runs an accelerator call, turning its failure into SpatialEconError::Accelerator.
template <class Body>
decltype(auto) on_accelerator(Body&& body);

}  // namespace ferrolinde::spatial_econ

#include "accelerator/error.hpp"
#include "spatial_econ/spatial_econ_error.hpp"

namespace ferrolinde::spatial_econ {

template <class Body>
decltype(auto) on_accelerator(Body&& body) {
    try {
        return body();
    } catch (const accelerator::AcceleratorError& error) {
        throw SpatialEconError::accelerator(error.message());
    }
}

}  // namespace ferrolinde::spatial_econ
