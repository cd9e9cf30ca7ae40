#include "core/forecasting/kriging/lu.hpp"

#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"

namespace ferrolinde::core {
namespace {

constexpr double kSmallestNormal = 2.2250738585072014e-308;
// 2^-45, 128 machine epsilons: a pivot this small relative to its row is numerically zero.
constexpr double kPivotTolerance = 2.842170943040401e-14;
// Rows below a pivot are updated in parallel chunks of this many once the trailing block is large
// enough to pay for the tasks; each row's update is independent, so the result does not depend on
// the chunking.
constexpr std::size_t kRowGrain = 16;
constexpr std::size_t kParallelTrailingWork = 1 << 16;

// target[i] −= source[i] × factor. Built with the loop vectorized for any length (the default
// optimisation level only vectorizes loops whose trip count it knows), for AVX2 as well where the
// machine has it; without FMA, whose single rounding would make results depend on the machine.
[[gnu::target_clones("avx2", "default"), gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] void
subtract_scaled(double* __restrict target, const double* __restrict source, double factor, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) target[index] -= source[index] * factor;
}

// Forward then back substitution over `width` (at most kSolveBlock) right-hand sides stored
// row-major (one row per system row, `stride` apart). Every column sees the same operations in the
// same order whatever the width, and no operation spans columns, so neither the block width nor the
// vector lanes change a result. The row being updated is held in a local array, which the compiler
// keeps in registers (a pointer into `values` could alias the rows read).
template <std::size_t Width>
[[gnu::always_inline]] inline void substitute(const DenseRows& factors, double* values, std::size_t stride,
                                              std::size_t width) {
    if constexpr (Width != 0) width = Width;
    const std::size_t size = factors.size();
    double current[kSolveBlock];
    for (std::size_t row = 1; row < size; ++row) {
        const std::vector<double>& coefficients = factors[row];
        double* target = values + row * stride;
        for (std::size_t column = 0; column < width; ++column) current[column] = target[column];
        for (std::size_t term = 0; term < row; ++term) {
            const double factor = coefficients[term];
            const double* source = values + term * stride;
            for (std::size_t column = 0; column < width; ++column) current[column] -= factor * source[column];
        }
        for (std::size_t column = 0; column < width; ++column) target[column] = current[column];
    }
    for (std::size_t row = size; row-- > 0;) {
        const std::vector<double>& coefficients = factors[row];
        double* target = values + row * stride;
        for (std::size_t column = 0; column < width; ++column) current[column] = target[column];
        for (std::size_t term = row + 1; term < size; ++term) {
            const double factor = coefficients[term];
            const double* source = values + term * stride;
            for (std::size_t column = 0; column < width; ++column) current[column] -= factor * source[column];
        }
        const double pivot = coefficients[row];
        for (std::size_t column = 0; column < width; ++column) target[column] = current[column] / pivot;
    }
}

// Built for AVX2 as well where the machine has it (chosen at load time), without FMA as above.
[[gnu::target_clones("avx2", "default")]] void substitute_full_block(const DenseRows& factors, double* values) {
    substitute<kSolveBlock>(factors, values, kSolveBlock, kSolveBlock);
}

// Any width, in slices of at most kSolveBlock columns.
[[gnu::target_clones("avx2", "default")]] void substitute_any_block(const DenseRows& factors, double* values,
                                                                     std::size_t width) {
    for (std::size_t first = 0; first < width; first += kSolveBlock) {
        substitute<0>(factors, values + first, width, std::min(kSolveBlock, width - first));
    }
}

}  // namespace

std::optional<LuFactorization> lu_factorize(DenseRows matrix) {
    const std::size_t size = matrix.size();
    if (size == 0) return std::nullopt;
    std::vector<double> scale(size, 0.0);
    for (std::size_t row = 0; row < size; ++row) {
        if (matrix[row].size() != size) return std::nullopt;
        double largest = 0.0;
        for (double value : matrix[row]) {
            if (!std::isfinite(value)) return std::nullopt;
            largest = std::max(largest, std::abs(value));
        }
        if (largest == 0.0) return std::nullopt;
        scale[row] = largest;
    }
    std::vector<std::size_t> permutation(size);
    for (std::size_t row = 0; row < size; ++row) permutation[row] = row;

    for (std::size_t column = 0; column < size; ++column) {
        std::size_t pivot_row = column;
        double best_ratio = std::abs(matrix[column][column]) / scale[column];
        for (std::size_t row = column + 1; row < size; ++row) {
            const double ratio = std::abs(matrix[row][column]) / scale[row];
            if (ratio >= best_ratio) {
                best_ratio = ratio;
                pivot_row = row;
            }
        }
        const double pivot = matrix[pivot_row][column];
        if (!std::isfinite(pivot) || std::abs(pivot) <= std::max(scale[pivot_row], kSmallestNormal) * kPivotTolerance) {
            return std::nullopt;
        }
        std::swap(matrix[column], matrix[pivot_row]);
        std::swap(permutation[column], permutation[pivot_row]);
        std::swap(scale[column], scale[pivot_row]);

        const std::vector<double>& pivot_values = matrix[column];
        const double pivot_value = pivot_values[column];
        auto eliminate = [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                std::vector<double>& values = matrix[row];
                const double multiplier = values[column] / pivot_value;
                if (!std::isfinite(multiplier)) return false;
                values[column] = multiplier;
                subtract_scaled(values.data() + column + 1, pivot_values.data() + column + 1, multiplier,
                                size - column - 1);
            }
            return true;
        };
        const std::size_t below = size - column - 1;
        if (below * (size - column) < kParallelTrailingWork) {
            if (!eliminate(column + 1, size)) return std::nullopt;
            continue;
        }
        std::vector<char> chunk_finite(base::chunk_count(below, kRowGrain), 1);
        base::parallel_for(below, kRowGrain, [&](std::size_t begin, std::size_t end) {
            chunk_finite[begin / kRowGrain] = eliminate(column + 1 + begin, column + 1 + end) ? 1 : 0;
        });
        if (std::find(chunk_finite.begin(), chunk_finite.end(), 0) != chunk_finite.end()) return std::nullopt;
    }
    // A non-finite update never turns finite again (inf − x stays inf or becomes NaN, NaN stays NaN),
    // and one that reaches a later pivot column fails that column's checks; so testing the finished
    // factors once finds every elimination that produced a non-finite value, and keeps the update
    // loop free of branches.
    for (const std::vector<double>& values : matrix) {
        for (double value : values) {
            if (!std::isfinite(value)) return std::nullopt;
        }
    }
    return LuFactorization{std::move(matrix), std::move(permutation)};
}

std::optional<std::vector<double>> lu_solve(const LuFactorization& factorization, std::span<const double> rhs) {
    const std::vector<double> column(rhs.begin(), rhs.end());
    return std::move(lu_solve_many(factorization, std::span<const std::vector<double>>(&column, 1)).front());
}

std::vector<std::optional<std::vector<double>>> lu_solve_many(const LuFactorization& factorization,
                                                              std::span<const std::vector<double>> rhs) {
    const std::size_t size = factorization.factors.size();
    const std::size_t block = rhs.size();
    std::vector<std::optional<std::vector<double>>> solutions(block);
    std::vector<char> valid(block, 1);
    // Row-major by system row, one column per right-hand side: the updates of one row run over the
    // contiguous columns of the block. Each column is updated term by term in the same order as a
    // single solve would, so the block width never changes a result.
    std::vector<double> values(size * block, 0.0);
    for (std::size_t column = 0; column < block; ++column) {
        if (rhs[column].size() != size) {
            valid[column] = 0;
            continue;
        }
        for (double value : rhs[column]) {
            if (!std::isfinite(value)) valid[column] = 0;
        }
        if (!valid[column]) continue;
        for (std::size_t row = 0; row < size; ++row) values[row * block + column] = rhs[column][factorization.permutation[row]];
    }
    if (block == kSolveBlock) {
        substitute_full_block(factorization.factors, values.data());
    } else {
        substitute_any_block(factorization.factors, values.data(), block);
    }
    for (std::size_t column = 0; column < block; ++column) {
        if (!valid[column]) continue;
        std::vector<double> solution(size);
        bool finite = true;
        for (std::size_t row = 0; row < size; ++row) {
            solution[row] = values[row * block + column];
            finite = finite && std::isfinite(solution[row]);
        }
        if (finite) solutions[column] = std::move(solution);
    }
    return solutions;
}

}  // namespace ferrolinde::core
