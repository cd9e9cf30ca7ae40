/*
 * Implements the closed-form read-out helpers. NormalEquations sums a Gram matrix and moment
 * vector one sample at a time and solves them once with a ridge on the diagonal. The two guards
 * reject a zero forecast horizon or a non-finite coefficient. affine_readout cuts a flat feature
 * list into rows and scores them on the accelerator. solve only reads the sums, so it may be
 * called again with another penalty after all add calls.
 */
#include "geo_st/readout.hpp"

#include <cmath>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "geo_st/graph_numerics.hpp"

namespace ferrolinde::geo_st {

NormalEquations::NormalEquations(std::size_t width)
    : width_(width), gram_(width * width, 0.0), moment_(width, 0.0) {}

void NormalEquations::add(const double* x, double y) {
    for (std::size_t row = 0; row < width_; ++row) {
        const double value = x[row];
        moment_[row] += value * y;
        double* gram_row = gram_.data() + row * width_;
        for (std::size_t column = row; column < width_; ++column) gram_row[column] += value * x[column];
    }
}

std::vector<double> NormalEquations::solve(double penalty, std::span<const std::size_t> penalised) const {
    // A fresh full matrix is built on each call, so the accumulated upper triangle stays as it
    // was.
    Rows matrix(width_, std::vector<double>(width_));
    for (std::size_t row = 0; row < width_; ++row) {
        for (std::size_t column = row; column < width_; ++column) {
            matrix[row][column] = gram_[row * width_ + column];
            matrix[column][row] = gram_[row * width_ + column];
        }
    }
    // An empty list penalises every coefficient, the intercept column included. For width 3 with
    // penalised {1, 2}, entry [0][0] is left as summed.
    if (penalised.empty()) {
        for (std::size_t index = 0; index < width_; ++index) matrix[index][index] += penalty;
    } else {
        for (const std::size_t index : penalised) matrix[index][index] += penalty;
    }
    return solve_dense_system(std::move(matrix), moment_);
}

void check_prediction_horizon(std::uint64_t steps) {
    if (steps == 0) throw_invalid_frame("prediction horizon must be positive");
}

void require_finite_coefficients(std::span<const double> values) {
    for (const double value : values) {
        if (!std::isfinite(value)) throw_invalid_frame("fit produced non-finite coefficients");
    }
}

void require_finite_coefficients(const Rows& rows) {
    for (const auto& row : rows) require_finite_coefficients(std::span<const double>(row));
}

std::vector<double> affine_readout(const ComputeBackendSelection& backend, std::span<const double> features,
                                   std::span<const double> weights, double intercept) {
    const std::size_t width = weights.size();
    Rows rows;
    if (width > 0) {
        rows.reserve(features.size() / width);
        // A trailing remainder shorter than a row is dropped: 7 features with width 3 give 2 rows,
        // and the last value is never scored. Width 0 gives no rows at all.
        for (std::size_t start = 0; start + width <= features.size(); start += width) {
            rows.emplace_back(features.begin() + static_cast<std::ptrdiff_t>(start),
                              features.begin() + static_cast<std::ptrdiff_t>(start + width));
        }
    }
    const ComputeBackendSelection selection = prediction_backend_for_workload(backend, rows.size(), width);
    // Zero means and one shared intercept per row make the accelerator's affine score the plain
    // dot product plus intercept.
    const std::vector<double> means(width, 0.0);
    const std::vector<double> intercepts(rows.size(), intercept);
    try {
        return accelerator::dispatch_affine_scores(selection.to_accelerator(), rows, means, weights, intercepts);
    } catch (const accelerator::AcceleratorError& error) {
        // The accelerator's error is rethrown as InvalidBackend with the same message, so callers
        // see one error family.
        throw GeoStError::invalid_backend(error.message());
    }
}

}  // namespace ferrolinde::geo_st
