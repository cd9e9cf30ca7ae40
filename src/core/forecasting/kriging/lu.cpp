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
                for (std::size_t target = column + 1; target < size; ++target) {
                    values[target] -= pivot_values[target] * multiplier;
                }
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
    const std::size_t size = factorization.factors.size();
    if (rhs.size() != size) return std::nullopt;
    for (double value : rhs) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    std::vector<double> solution(size);
    for (std::size_t row = 0; row < size; ++row) solution[row] = rhs[factorization.permutation[row]];
    for (std::size_t row = 1; row < size; ++row) {
        const std::vector<double>& values = factorization.factors[row];
        double sum = 0.0;
        for (std::size_t column = 0; column < row; ++column) sum += values[column] * solution[column];
        solution[row] -= sum;
    }
    for (std::size_t row = size; row-- > 0;) {
        const std::vector<double>& values = factorization.factors[row];
        double sum = 0.0;
        for (std::size_t column = row + 1; column < size; ++column) sum += values[column] * solution[column];
        solution[row] -= sum;
        solution[row] /= values[row];
    }
    for (double value : solution) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    return solution;
}

}  // namespace ferrolinde::core
