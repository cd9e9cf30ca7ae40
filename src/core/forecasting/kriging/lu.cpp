#include "core/forecasting/kriging/lu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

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
// back: y[i] -= a[i][c] y[c] for c descending, then y[i] /= a[i][i]. Every column sees exactly these
// operations, each product rounded before its subtraction, whatever the vector width, the number
// of rows swept together or the block width: no operation spans columns, and no multiply-add is
// fused (the build forbids contraction), so results are the same bit for bit on every machine.
//
// The speed comes from register blocking: a group of `Rows` rows keeps its `Vecs` vectors of
// columns in registers across all its terms, so each term costs one read of the term's row of the
// block and one broadcast per row, and the multiplies and subtractions run back to back.

// The vector types only ever live inside the always-inlined templates below, instantiated within
// functions built for their instruction set; no function passes one across an ABI boundary. (The
// compiler warns at the end of the file, so the warning stays off to its end.)
#pragma GCC diagnostic ignored "-Wpsabi"

using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));
using Lanes8 = double __attribute__((vector_size(64)));

template <class V>
constexpr std::size_t kLanes = sizeof(V) / sizeof(double);

template <class V>
[[gnu::always_inline]] inline V load(const double* from) {
    V value;
    std::memcpy(&value, from, sizeof(V));
    return value;
}

template <class V>
[[gnu::always_inline]] inline void store(double* to, V value) {
    std::memcpy(to, &value, sizeof(V));
}

template <class V>
[[gnu::always_inline]] inline V splat(double value) {
    return V{} + value;
}

// Forward sweep of rows [first, first + Rows) over the columns [0, Vecs x lanes) of `values`.
template <class V, std::size_t Rows, std::size_t Vecs>
[[gnu::always_inline]] inline void forward_rows(const DenseRows& factors, double* values, std::size_t stride,
                                                std::size_t first) {
    constexpr std::size_t lanes = kLanes<V>;
    V held[Rows][Vecs];
    const double* rows[Rows];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
        rows[r] = factors[first + r].data();
#pragma GCC unroll 8
        for (std::size_t v = 0; v < Vecs; ++v) held[r][v] = load<V>(values + (first + r) * stride + v * lanes);
    }
    for (std::size_t term = 0; term < first; ++term) {
        const double* source = values + term * stride;
        V known[Vecs];
#pragma GCC unroll 8
        for (std::size_t v = 0; v < Vecs; ++v) known[v] = load<V>(source + v * lanes);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < Rows; ++r) {
            const V factor = splat<V>(rows[r][term]);
#pragma GCC unroll 8
            for (std::size_t v = 0; v < Vecs; ++v) held[r][v] -= factor * known[v];
        }
    }
    // The group's own triangle: row r takes the finished rows above it as its last terms, which is
    // their turn in ascending order anyway.
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 8
        for (std::size_t q = 0; q < r; ++q) {
            const V factor = splat<V>(rows[r][first + q]);
#pragma GCC unroll 8
            for (std::size_t v = 0; v < Vecs; ++v) held[r][v] -= factor * held[q][v];
        }
#pragma GCC unroll 8
        for (std::size_t v = 0; v < Vecs; ++v) store<V>(values + (first + r) * stride + v * lanes, held[r][v]);
    }
}

// Back sweep of rows remaining - 1 down to remaining - Rows (r = 0 the lowest).
template <class V, std::size_t Rows, std::size_t Vecs>
[[gnu::always_inline]] inline void back_rows(const DenseRows& factors, double* values, std::size_t stride,
                                             std::size_t size, std::size_t remaining) {
    constexpr std::size_t lanes = kLanes<V>;
    V held[Rows][Vecs];
    const double* rows[Rows];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
        rows[r] = factors[remaining - 1 - r].data();
#pragma GCC unroll 8
        for (std::size_t v = 0; v < Vecs; ++v) {
            held[r][v] = load<V>(values + (remaining - 1 - r) * stride + v * lanes);
        }
    }
    for (std::size_t term = size; term-- > remaining;) {
        const double* source = values + term * stride;
        V known[Vecs];
#pragma GCC unroll 8
        for (std::size_t v = 0; v < Vecs; ++v) known[v] = load<V>(source + v * lanes);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < Rows; ++r) {
            const V factor = splat<V>(rows[r][term]);
#pragma GCC unroll 8
            for (std::size_t v = 0; v < Vecs; ++v) held[r][v] -= factor * known[v];
        }
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
        const std::size_t row = remaining - 1 - r;
#pragma GCC unroll 8
        for (std::size_t q = 0; q < r; ++q) {
            const V factor = splat<V>(rows[r][remaining - 1 - q]);
#pragma GCC unroll 8
            for (std::size_t v = 0; v < Vecs; ++v) held[r][v] -= factor * held[q][v];
        }
        const V pivot = splat<V>(rows[r][row]);
#pragma GCC unroll 8
        for (std::size_t v = 0; v < Vecs; ++v) {
            held[r][v] = held[r][v] / pivot;
            store<V>(values + row * stride + v * lanes, held[r][v]);
        }
    }
}

// Both sweeps of the columns [0, Vecs x lanes) of `values`, rows in groups of `Rows`.
template <class V, std::size_t Rows, std::size_t Vecs>
[[gnu::always_inline]] inline void sweep_columns(const DenseRows& factors, double* values, std::size_t stride) {
    const std::size_t size = factors.size();
    std::size_t row = 0;
    for (; row + Rows <= size; row += Rows) forward_rows<V, Rows, Vecs>(factors, values, stride, row);
    for (; row < size; ++row) forward_rows<V, 1, Vecs>(factors, values, stride, row);
    std::size_t remaining = size;
    for (; remaining >= Rows; remaining -= Rows) back_rows<V, Rows, Vecs>(factors, values, stride, size, remaining);
    for (; remaining >= 1; --remaining) back_rows<V, 1, Vecs>(factors, values, stride, size, remaining);
}

// The columns of a block of `width`: slices of Vecs vectors of V, then single columns.
template <class V, std::size_t Rows, std::size_t Vecs>
[[gnu::always_inline]] inline void sweep_block(const DenseRows& factors, double* values, std::size_t width) {
    constexpr std::size_t slice = Vecs * kLanes<V>;
    std::size_t column = 0;
    for (; column + slice <= width; column += slice) sweep_columns<V, Rows, Vecs>(factors, values + column, width);
    for (; column < width; ++column) sweep_columns<double, 4, 1>(factors, values + column, width);
}

// Register plans per instruction set: 32 registers of 8 lanes hold 4 rows x 32 columns; 16 of 4
// lanes hold 2 rows x 16 columns; 16 of 2 lanes 2 rows x 8 columns.
[[gnu::target("avx512f")]] void sweep_avx512(const DenseRows& factors, double* values, std::size_t width) {
    sweep_block<Lanes8, 4, 4>(factors, values, width);
}

[[gnu::target("avx2")]] void sweep_avx2(const DenseRows& factors, double* values, std::size_t width) {
    sweep_block<Lanes4, 2, 4>(factors, values, width);
}

void sweep_portable(const DenseRows& factors, double* values, std::size_t width) {
    sweep_block<Lanes2, 2, 4>(factors, values, width);
}

using Sweep = void (*)(const DenseRows&, double*, std::size_t);

struct SweepKernel {
    std::string_view name;
    Sweep sweep;
};

// The kernels this processor can run, fastest first; all give the same bits.
const std::vector<SweepKernel>& runnable_kernels() {
    static const std::vector<SweepKernel> kernels = [] {
        __builtin_cpu_init();
        std::vector<SweepKernel> out;
        if (__builtin_cpu_supports("avx512f")) out.push_back({"avx512f", &sweep_avx512});
        if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", &sweep_avx2});
        out.push_back({"portable", &sweep_portable});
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
