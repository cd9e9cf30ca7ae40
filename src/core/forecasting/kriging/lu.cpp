#include "core/forecasting/kriging/lu.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/error.hpp"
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
// optimisation level only vectorizes loops whose trip count it knows), for AVX-512 and AVX2 as well
// where the machine has them; without FMA, whose single rounding would make results depend on the
// machine.
[[gnu::target_clones("avx512f", "avx2", "default"), gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] void
subtract_scaled(double* __restrict target, const double* __restrict source, double factor, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) target[index] -= source[index] * factor;
}

// target[i] = (target[i] − first[i] × first_factor) − second[i] × second_factor: two elimination
// steps in one sweep, rounded as the two steps one after the other.
[[gnu::target_clones("avx512f", "avx2", "default"), gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]] void
subtract_two_scaled(double* __restrict target, const double* __restrict first, double first_factor,
                    const double* __restrict second, double second_factor, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
        target[index] = (target[index] - first[index] * first_factor) - second[index] * second_factor;
    }
}

// The triangular sweeps of a block of right-hand sides, stored row-major (one row per system row,
// `stride` apart, one column per right-hand side). Forward: y[i] -= a[i][c] y[c] for c ascending;
// back: y[i] -= a[i][c] y[c] for c descending, then y[i] /= a[i][i]. Each term is one fused
// multiply-subtract (rounded once), on every machine: by the vector instruction where the
// processor has one, by the C library's exact fma where it has not. Every column sees exactly these
// operations whatever the vector width, the number of rows swept together or the block width (no
// operation spans columns), so results are the same bit for bit everywhere.
//
// The speed comes from register blocking: a group of `Rows` rows keeps its `Vecs` vectors of
// columns in registers across all its terms, so each term costs one read of the term's row of the
// block and one broadcast per row, and the fused operations run back to back; a fused operation
// does the work of a multiplication and a subtraction in one instruction.

// The kernels are one set of templates (lu_sweeps.inc) built three times, each inside a region
// compiled for its instruction set, with that set's vector type and fused operation: AVX-512 (32
// registers of 8 lanes hold 4 rows x 32 columns), AVX2 with FMA (16 registers of 4 lanes hold 2
// rows x 16 columns) and portable scalar code (4 rows x 4 columns) whose fused operation is the C
// library's fma. Columns beyond the last full vector slice take each region's scalar form.

// Scalar operations, exact on every target: fma rounds once wherever it is computed.
struct ScalarOps {
    using Vector = double;
    static constexpr std::size_t kLanes = 1;
    static double load(const double* from) { return *from; }
    static void store(double* to, double value) { *to = value; }
    static double fused_subtract(double held, double factor, double known) { return std::fma(-factor, known, held); }
    static double divide(double held, double pivot) { return held / pivot; }
};

#if defined(__x86_64__)
// g++ takes the instruction set of a region from its target pragma, clang from an attribute
// pushed onto every function declared in it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {
struct VectorOps {
    using Vector = __m512d;
    static constexpr std::size_t kLanes = 8;
    static Vector load(const double* from) { return _mm512_loadu_pd(from); }
    static void store(double* to, Vector value) { _mm512_storeu_pd(to, value); }
    static Vector fused_subtract(Vector held, double factor, Vector known) {
        return _mm512_fnmadd_pd(_mm512_set1_pd(factor), known, held);
    }
    static Vector divide(Vector held, double pivot) { return _mm512_div_pd(held, _mm512_set1_pd(pivot)); }
};
struct LocalScalarOps : ScalarOps {};
constexpr std::size_t kRows = 4;
constexpr std::size_t kVectors = 4;
#include "core/forecasting/kriging/lu_sweeps.inc"
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2 {
struct VectorOps {
    using Vector = __m256d;
    static constexpr std::size_t kLanes = 4;
    static Vector load(const double* from) { return _mm256_loadu_pd(from); }
    static void store(double* to, Vector value) { _mm256_storeu_pd(to, value); }
    static Vector fused_subtract(Vector held, double factor, Vector known) {
        return _mm256_fnmadd_pd(_mm256_set1_pd(factor), known, held);
    }
    static Vector divide(Vector held, double pivot) { return _mm256_div_pd(held, _mm256_set1_pd(pivot)); }
};
struct LocalScalarOps : ScalarOps {};
constexpr std::size_t kRows = 2;
constexpr std::size_t kVectors = 4;
#include "core/forecasting/kriging/lu_sweeps.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace portable {
using VectorOps = ScalarOps;
using LocalScalarOps = ScalarOps;
constexpr std::size_t kRows = 4;
constexpr std::size_t kVectors = 4;
#include "core/forecasting/kriging/lu_sweeps.inc"
}  // namespace portable

using Sweep = void (*)(const DenseRows&, double*, std::size_t);

struct SweepKernel {
    std::string_view name;
    Sweep sweep;
};

// The kernels this processor can run, fastest first; all give the same bits.
const std::vector<SweepKernel>& runnable_kernels() {
    static const std::vector<SweepKernel> kernels = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
#endif
        std::vector<SweepKernel> out;
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx512f")) out.push_back({"avx512f", &avx512::sweep});
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) out.push_back({"avx2", &avx2::sweep});
#endif
        out.push_back({"portable", &portable::sweep});
        return out;
    }();
    return kernels;
}

std::vector<std::optional<std::vector<double>>> solve_block(const LuFactorization& factorization,
                                                            std::span<const std::vector<double>> rhs, Sweep sweep) {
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
    sweep(factorization.factors, values.data(), block);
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
    return solve_block(factorization, rhs, runnable_kernels().front().sweep);
}

std::vector<std::string_view> lu_sweep_kernels() {
    std::vector<std::string_view> names;
    for (const SweepKernel& kernel : runnable_kernels()) names.push_back(kernel.name);
    return names;
}

std::vector<std::optional<std::vector<double>>> lu_solve_many_with(const LuFactorization& factorization,
                                                                   std::span<const std::vector<double>> rhs,
                                                                   std::string_view kernel) {
    for (const SweepKernel& candidate : runnable_kernels()) {
        if (candidate.name == kernel) return solve_block(factorization, rhs, candidate.sweep);
    }
    FL_ENSURE(false, "unknown triangular sweep kernel");
    return {};
}

}  // namespace ferrolinde::core
