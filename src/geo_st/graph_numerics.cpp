/*
 * Holds the dense numerics shared by the graph read-outs: a Gauss-Jordan solve for the ridge
 * systems, a dense layer forward pass that sends large workloads to the accelerator in 32-bit
 * floats and computes the rest here in 64-bit floats, standardisation by a fixed mean and scale,
 * and a seeded uniform generator whose caller-held state threads through successive calls.
 */
#include "geo_st/graph_numerics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "geo_st/geo_st_error.hpp"

namespace ferrolinde::geo_st {

namespace {

// Pivots smaller than this in magnitude leave their column unsolved.
constexpr double kSkippedPivot = 1e-12;
// Multiply-add count, rows × inputs × outputs, from which a non-CPU selection takes the dense
// layer.
constexpr std::uint64_t kMinimumAcceleratedWorkload = 16384;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    // Clamping to the maximum keeps an overflowing workload above the threshold, so it still goes
    // to the accelerator.
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
    return product;
}

Rows accelerated_dense_forward(std::span<const std::vector<double>> rows, std::span<const double> weights,
                               std::span<const double> biases, const ComputeBackendSelection& selection) {
    std::vector<std::vector<float>> narrow_rows;
    narrow_rows.reserve(rows.size());
    // Every input is narrowed to float here and the outputs widened back, so the results carry
    // 32-bit rounding.
    for (const auto& row : rows) narrow_rows.emplace_back(row.begin(), row.end());
    const std::vector<float> narrow_weights(weights.begin(), weights.end());
    const std::vector<float> narrow_biases(biases.begin(), biases.end());
    std::vector<std::vector<float>> outputs;
    try {
        outputs = accelerator::dispatch_dense_layer(selection.to_accelerator(), narrow_rows, narrow_weights,
                                                    narrow_biases);
    } catch (const accelerator::AcceleratorError& error) {
        throw GeoStError::invalid_backend(error.message());
    }
    Rows widened;
    widened.reserve(outputs.size());
    for (const auto& row : outputs) widened.emplace_back(row.begin(), row.end());
    return widened;
}

}  // namespace

std::vector<double> solve_dense_system(Rows matrix, std::vector<double> rhs) {
    // The system size comes from rhs; matrix rows may be longer, and only their first n columns
    // are read.
    const std::size_t n = rhs.size();
    FL_ENSURE(matrix.size() == n, "dense system needs one matrix row per right-hand side value");
    for (const auto& row : matrix) FL_ENSURE(row.size() >= n, "dense system row shorter than the system");
    std::vector<double> pivot_row(n);
    for (std::size_t column = 0; column < n; ++column) {
        // A wide read-out (a large hidden size) makes this solve the longest stretch of its fit.
        base::check_interrupt();
        std::size_t pivot = column;
        for (std::size_t row = column + 1; row < n; ++row) {
            // Strict > keeps the earliest row among equal magnitudes.
            if (std::abs(matrix[row][column]) > std::abs(matrix[pivot][column])) pivot = row;
        }
        if (pivot != column) {
            std::swap(matrix[column], matrix[pivot]);
            std::swap(rhs[column], rhs[pivot]);
        }
        const double divisor = matrix[column][column];
        // A skipped column is neither normalized nor eliminated, so its rhs entry stays as the
        // earlier steps left it.
        if (std::abs(divisor) < kSkippedPivot) continue;
        for (std::size_t j = column; j < n; ++j) matrix[column][j] /= divisor;
        rhs[column] /= divisor;
        // Trace: [[2,1],[4,3]] with rhs [3,7] swaps to pivot 4, normalizes to [1,0.75] and 1.75,
        // eliminates row 1 to [0,-0.5] and -0.5, then column 1 yields the solution [1,1].
        std::copy(matrix[column].begin(), matrix[column].begin() + static_cast<std::ptrdiff_t>(n), pivot_row.begin());
        for (std::size_t row = 0; row < n; ++row) {
            if (row == column) continue;
            const double factor = matrix[row][column];
            if (factor == 0.0) continue;
            // The pivot entry is written as o - copy[a] * o rather than set to zero, so the row
            // holds exactly what elimination computes.
            matrix[row][column] = factor - pivot_row[column] * factor;
            for (std::size_t j = column + 1; j < n; ++j) matrix[row][j] -= pivot_row[j] * factor;
            rhs[row] -= factor * rhs[column];
        }
    }
    return rhs;
}

Rows graph_dense_forward(std::span<const std::vector<double>> rows, std::span<const double> weights,
                         std::span<const double> biases, std::size_t input_width, std::size_t output_width,
                         const ComputeBackendSelection* selection) {
    FL_ENSURE(biases.size() == output_width, "dense forward biases must match the output width");
    FL_ENSURE(weights.size() == input_width * output_width, "dense forward weights must match both widths");
    const std::uint64_t workload =
        saturating_product(saturating_product(rows.size(), input_width), output_width);
    // Example: 64 rows of 16 inputs to 16 outputs is exactly 16384 multiply-adds and goes to the
    // accelerator; one row fewer stays here.
    if (selection != nullptr && selection->selected != "cpu" && workload >= kMinimumAcceleratedWorkload) {
        return accelerated_dense_forward(rows, weights, biases, *selection);
    }
    Rows outputs;
    outputs.reserve(rows.size());
    for (const auto& row : rows) {
        // A short row counts its missing inputs as zero, and a long row's extra values are
        // ignored.
        const std::size_t inputs = std::min(input_width, row.size());
        std::vector<double> output(output_width);
        for (std::size_t unit = 0; unit < output_width; ++unit) {
            double value = biases[unit];
            // Weights are input-major: the weights of input k to every unit sit in one block of
            // output_width values.
            for (std::size_t input = 0; input < inputs; ++input) value += row[input] * weights[input * output_width + unit];
            output[unit] = value;
        }
        outputs.push_back(std::move(output));
    }
    return outputs;
}

Rows standardize_rows(std::span<const std::vector<double>> rows, double mean, double scale) {
    Rows scaled;
    scaled.reserve(rows.size());
    for (const auto& row : rows) {
        std::vector<double> values(row.size());
        // A zero scale gives infinities or NaN rather than an error.
        for (std::size_t index = 0; index < row.size(); ++index) values[index] = (row[index] - mean) / scale;
        scaled.push_back(std::move(values));
    }
    return scaled;
}

Rows seeded_uniform_rows(std::size_t row_count, std::size_t column_count, std::uint64_t& state, double scale) {
    constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;
    constexpr std::uint64_t kIncrement = 1442695040888963407ULL;
    constexpr double kUnit = 1.0 / 9007199254740992.0;  // 2^-53
    Rows rows(row_count, std::vector<double>(column_count));
    // Values fill row by row, so the same starting state and shape give the same rows, and an
    // empty shape leaves state untouched.
    for (auto& row : rows) {
        for (double& value : row) {
            state = state * kMultiplier + kIncrement;
            const double u = static_cast<double>(state >> 11) * kUnit;
            // 2u − 1 lies in [−1, 1), so a state whose top 53 bits are all zero draws exactly
            // −scale.
            value = (2.0 * u - 1.0) * scale;
        }
    }
    return rows;
}

}  // namespace ferrolinde::geo_st
