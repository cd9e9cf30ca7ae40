/*
 * Fits and scores the linear readout used by the representation report. fit_ridge_readout builds
 * the normal equations over design rows (1, x) of the chosen rows. It does this in double on the
 * CPU, or in single precision through two dense-layer calls when a non-CPU backend has enough
 * work. It then adds kRidge to every diagonal entry except the intercept's and solves with
 * solve_gauss_jordan. readout_mse scores gathered rows with the affine operation and drops to a
 * CPU selection for small inputs.
 */
#include "geo_causal/ridge_readout.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "geo_causal/geo_causal_error.hpp"

namespace ferrolinde::geo_causal {

namespace {

using accelerator::AcceleratorOperation;
using accelerator::BackendSelection;

// With at least one row, this makes the system positive definite in exact arithmetic even when
// feature columns are collinear. Only the intercept direction is left unregularised, and its
// diagonal entry is the row count.
constexpr double kRidge = 1e-6;
// Pivots smaller than this in magnitude are treated as zero, and their column is skipped.
constexpr double kPivotFloor = 1e-12;

// a·b·c with an overflowing product counted as the largest size.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
    std::uint64_t ab = 0;
    std::uint64_t abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return abc;
}

// Lets readout_mse send small scoring work to the CPU even when an accelerator was chosen.
BackendSelection cpu_selection(AcceleratorOperation operation) {
    return carrying_accelerator_errors([&] { return accelerator::select_backend_for_operation("cpu", operation); });
}

// The normal equations in single precision through the dense layer: the design's columns are the
// inputs, the design itself (input-major) the weights, so output (i, o) is Σ_k x_ki·x_ko.
void dense_normal_equations(const FeatureRows& features,
                            std::span<const double> outcomes,
                            std::span<const std::size_t> rows,
                            const BackendSelection& selection,
                            std::vector<std::vector<double>>& a,
                            std::vector<double>& b) {
    const std::size_t p = a.size();
    const std::size_t m = rows.size();
    // columns is p × m, one vector per design column, and design is the m × p design flattened row
    // by row. The first dense call therefore yields XᵀX, and the second, with the targets as the
    // single weight column, yields Xᵀy.
    std::vector<std::vector<float>> columns(p, std::vector<float>(m));
    std::vector<float> design(m * p);
    std::vector<float> targets(m);
    for (std::size_t k = 0; k < m; ++k) {
        const std::vector<double>& x = features[rows[k]];
        for (std::size_t i = 0; i < p; ++i) {
            // Design column 0 holds the intercept's constant 1; feature i−1 fills column i.
            const float value = i == 0 ? 1.0f : static_cast<float>(x[i - 1]);
            columns[i][k] = value;
            design[k * p + i] = value;
        }
        targets[k] = static_cast<float>(outcomes[rows[k]]);
    }
    // Zero biases keep the layer outputs as pure sums of products.
    const std::vector<float> zero_biases(p, 0.0f);
    const float zero_bias = 0.0f;
    const auto products = carrying_accelerator_errors(
        [&] { return accelerator::dispatch_dense_layer(selection, columns, design, zero_biases); });
    const auto moments = carrying_accelerator_errors([&] {
        return accelerator::dispatch_dense_layer(selection, columns, targets, std::span<const float>(&zero_bias, 1));
    });
    // The results come back in single precision, so the accelerated system carries float rounding
    // into the solve.
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < p; ++j) a[i][j] = static_cast<double>(products[i][j]);
        b[i] = static_cast<double>(moments[i][0]);
    }
}

// Expects a and b to be zeroed on entry, as fit_ridge_readout provides; sums run over the rows in
// the order given.
void cpu_normal_equations(const FeatureRows& features,
                          std::span<const double> outcomes,
                          std::span<const std::size_t> rows,
                          std::vector<std::vector<double>>& a,
                          std::vector<double>& b) {
    const std::size_t p = a.size();
    std::vector<double> x(p);
    x[0] = 1.0;
    for (const std::size_t row : rows) {
        const std::vector<double>& features_row = features[row];
        for (std::size_t i = 1; i < p; ++i) x[i] = features_row[i - 1];
        const double y = outcomes[row];
        for (std::size_t i = 0; i < p; ++i) {
            b[i] += x[i] * y;
            // x_i·x_j and x_j·x_i round alike, so the upper triangle is mirrored afterwards.
            for (std::size_t j = i; j < p; ++j) a[i][j] += x[i] * x[j];
        }
    }
    // Copies the accumulated upper triangle into the lower one.
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < i; ++j) a[i][j] = a[j][i];
    }
}

}  // namespace

// Takes a and b by value and reduces a to the identity, so b ends as the solution without back
// substitution. For a = [[2,1],[1,3]] and b = [3,4], column 0 scales row 0 to [1,0.5] with b0 =
// 1.5 and turns row 1 into [0,2.5] with b1 = 2.5. Column 1 then gives b1 = 1 and clears row 0 to
// b0 = 1, so x = (1, 1).
std::vector<double> solve_gauss_jordan(std::vector<std::vector<double>> a, std::vector<double> b) {
    const std::size_t p = b.size();
    for (std::size_t column = 0; column < p; ++column) {
        std::size_t pivot = column;
        for (std::size_t row = column + 1; row < p; ++row) {
            if (std::fabs(a[row][column]) > std::fabs(a[pivot][column])) pivot = row;
        }
        // Rows of a and entries of b are swapped together, so the equations stay intact.
        std::swap(a[column], a[pivot]);
        std::swap(b[column], b[pivot]);
        const double pivot_value = a[column][column];
        if (std::fabs(pivot_value) < kPivotFloor) continue;
        // Entries left of the pivot column are already zero in this row, so scaling starts at the
        // pivot column.
        for (std::size_t j = column; j < p; ++j) a[column][j] /= pivot_value;
        b[column] /= pivot_value;
        // Eliminates the pivot column from rows above the pivot as well as below it.
        for (std::size_t row = 0; row < p; ++row) {
            if (row == column) continue;
            const double factor = a[row][column];
            for (std::size_t j = column; j < p; ++j) a[row][j] -= a[column][j] * factor;
            b[row] -= factor * b[column];
        }
    }
    return b;
}

std::vector<double> fit_ridge_readout(const FeatureRows& features,
                                      std::span<const double> outcomes,
                                      std::span<const std::size_t> rows,
                                      const BackendSelection& selection) {
    // One more coefficient than features, for the intercept; features must be non-empty.
    const std::size_t p = features.front().size() + 1;
    std::vector<std::vector<double>> a(p, std::vector<double>(p, 0.0));
    std::vector<double> b(p, 0.0);
    // Work is rows × p², matching the size of the products that form XᵀX.
    const std::uint64_t work = saturating_product(rows.size(), p, p);
    if (selection.selected != "cpu" && work >= accelerator::default_minimum_accelerated_size) {
        dense_normal_equations(features, outcomes, rows, selection, a, b);
    } else {
        cpu_normal_equations(features, outcomes, rows, a, b);
    }
    // The intercept is not regularised.
    for (std::size_t i = 1; i < p; ++i) a[i][i] += kRidge;
    // Returns p coefficients, intercept first.
    return solve_gauss_jordan(std::move(a), std::move(b));
}

double readout_mse(const FeatureRows& features,
                   std::span<const double> outcomes,
                   std::span<const std::size_t> rows,
                   std::span<const double> beta,
                   const BackendSelection& selection) {
    // rows must be non-empty for the division at the end, and beta must hold width + 1
    // coefficients.
    const std::size_t width = features.front().size();
    FeatureRows gathered;
    gathered.reserve(rows.size());
    for (const std::size_t row : rows) gathered.push_back(features[row]);
    // The affine call gets all-zero means, beta[0] as every row's intercept and beta[1..] as
    // slopes.
    const std::vector<double> means(width, 0.0);
    const std::vector<double> intercepts(rows.size(), beta[0]);
    const bool accelerated = selection.selected != "cpu" &&
                             saturating_product(rows.size(), width) >= accelerator::default_minimum_accelerated_size;
    const BackendSelection used = accelerated ? selection : cpu_selection(AcceleratorOperation::Affine);
    const auto predictions = carrying_accelerator_errors([&] {
        return accelerator::dispatch_affine_scores(used, gathered, means, beta.subspan(1), intercepts);
    });
    double sum = 0.0;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const double error = predictions[index] - outcomes[rows[index]];
        sum += error * error;
    }
    return sum / static_cast<double>(rows.size());
}

}  // namespace ferrolinde::geo_causal
