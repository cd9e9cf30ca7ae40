#include "core/forecasting/kriging/lu.hpp"

#include <algorithm>
#include <cmath>

#include "base/interrupt.hpp"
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

// target[i] = (target[i] − first[i] × first_factor) − second[i] × second_factor: two elimination
// steps in one sweep, rounded as the two steps one after the other.
[[gnu::target_clones("avx2", "default"), gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] void
subtract_two_scaled(double* __restrict target, const double* __restrict first, double first_factor,
                    const double* __restrict second, double second_factor, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
        target[index] = (target[index] - first[index] * first_factor) - second[index] * second_factor;
    }
}

// Forward then back substitution over `width` (at most kSolveBlock) right-hand sides stored
// row-major (one row per system row, `stride` apart), forward terms ascending and back terms
// descending. Every column sees the same operations in the
// same order whatever the width, and no operation spans columns, so neither the block width nor the
// vector lanes change a result. The row being updated is held in a local array, which the compiler
// keeps in registers (a pointer into `values` could alias the rows read).
template <std::size_t Width>
[[gnu::always_inline]] inline void substitute(const DenseRows& factors, double* values, std::size_t stride,
                                              std::size_t width) {
    if constexpr (Width != 0) width = Width;
    const std::size_t size = factors.size();
    double first[kSolveBlock];
    double second[kSolveBlock];
    auto load = [&](double* current, std::size_t row) {
        for (std::size_t column = 0; column < width; ++column) current[column] = values[row * stride + column];
    };
    auto subtract = [&](double* current, double factor, std::size_t term) {
        const double* source = values + term * stride;
        for (std::size_t column = 0; column < width; ++column) current[column] -= factor * source[column];
    };
    // Both held rows at once, so the term's row is read once for the two.
    auto subtract_pair = [&](double first_factor, double second_factor, std::size_t term) {
        const double* source = values + term * stride;
        for (std::size_t column = 0; column < width; ++column) {
            first[column] -= first_factor * source[column];
            second[column] -= second_factor * source[column];
        }
    };
    // Forward, terms ascending. Rows go in pairs that share each term's read: the second row takes
    // the first one's finished value as its last term, which is its turn in ascending order anyway.
    std::size_t row = 1;
    for (; row + 1 < size; row += 2) {
        const std::vector<double>& a = factors[row];
        const std::vector<double>& b = factors[row + 1];
        load(first, row);
        load(second, row + 1);
        for (std::size_t term = 0; term < row; ++term) subtract_pair(a[term], b[term], term);
        const double fb = b[row];
        for (std::size_t column = 0; column < width; ++column) {
            values[row * stride + column] = first[column];
            second[column] -= fb * first[column];
            values[(row + 1) * stride + column] = second[column];
        }
    }
    for (; row < size; ++row) {
        load(first, row);
        for (std::size_t term = 0; term < row; ++term) subtract(first, factors[row][term], term);
        for (std::size_t column = 0; column < width; ++column) values[row * stride + column] = first[column];
    }
    // Back, terms descending, rows in pairs from the bottom on the same plan.
    std::size_t remaining = size;
    for (; remaining >= 2; remaining -= 2) {
        const std::size_t lower = remaining - 1;
        const std::size_t upper = remaining - 2;
        const std::vector<double>& a = factors[lower];
        const std::vector<double>& b = factors[upper];
        load(first, lower);
        load(second, upper);
        for (std::size_t term = size; term-- > remaining;) subtract_pair(a[term], b[term], term);
        const double pivot_lower = a[lower];
        const double fb = b[lower];
        const double pivot_upper = b[upper];
        for (std::size_t column = 0; column < width; ++column) {
            const double done = first[column] / pivot_lower;
            values[lower * stride + column] = done;
            values[upper * stride + column] = (second[column] - fb * done) / pivot_upper;
        }
    }
    if (remaining == 1) {
        load(first, 0);
        for (std::size_t term = size; term-- > 1;) subtract(first, factors[0][term], term);
        for (std::size_t column = 0; column < width; ++column) values[column] = first[column] / factors[0][0];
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

    // Selects the pivot of `column` among the rows from `column` on, checks it and swaps it in.
    auto take_pivot = [&](std::size_t column) {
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
            return false;
        }
        std::swap(matrix[column], matrix[pivot_row]);
        std::swap(permutation[column], permutation[pivot_row]);
        std::swap(scale[column], scale[pivot_row]);
        return true;
    };
    // body(begin, end) over the rows after `last`, in parallel chunks when the trailing block is large.
    auto rows_after = [&](std::size_t last, const auto& body) {
        const std::size_t below = size - last - 1;
        if (below * (size - last) < kParallelTrailingWork) return body(last + 1, size);
        std::vector<char> chunk_finite(base::chunk_count(below, kRowGrain), 1);
        base::parallel_for(below, kRowGrain, [&](std::size_t begin, std::size_t end) {
            chunk_finite[begin / kRowGrain] = body(last + 1 + begin, last + 1 + end) ? 1 : 0;
        });
        return std::find(chunk_finite.begin(), chunk_finite.end(), 0) == chunk_finite.end();
    };

    // Columns go in pairs, so the trailing rows are swept once per pair instead of once per column.
    // Every entry still receives the updates of the pivot rows in column order, each rounded as it
    // would be one column at a time, and each pivot is chosen among values updated exactly as far:
    // the second column of a pair is brought up to date (by the first) before its pivot is chosen,
    // and a row swapped then carries its first multiplier along with its not yet updated entries.
    for (std::size_t column = 0; column < size; column += 2) {
        // A pair of columns sweeps the whole trailing block: the factorization of a large system
        // can be stopped between pairs.
        base::check_interrupt();
        if (!take_pivot(column)) return std::nullopt;
        const std::size_t next = column + 1;
        if (next == size) break;
        const std::vector<double>& first = matrix[column];
        const double first_pivot = first[column];
        for (std::size_t row = next; row < size; ++row) {
            std::vector<double>& values = matrix[row];
            const double multiplier = values[column] / first_pivot;
            if (!std::isfinite(multiplier)) return std::nullopt;
            values[column] = multiplier;
            values[next] -= first[next] * multiplier;
        }
        if (!take_pivot(next)) return std::nullopt;
        std::vector<double>& second = matrix[next];
        subtract_scaled(second.data() + next + 1, first.data() + next + 1, second[column], size - next - 1);
        const double second_pivot = second[next];
        const bool finite = rows_after(next, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                std::vector<double>& values = matrix[row];
                const double multiplier = values[next] / second_pivot;
                if (!std::isfinite(multiplier)) return false;
                values[next] = multiplier;
                subtract_two_scaled(values.data() + next + 1, first.data() + next + 1, values[column],
                                    second.data() + next + 1, multiplier, size - next - 1);
            }
            return true;
        });
        if (!finite) return std::nullopt;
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
