#include "core/forecasting/normal_equations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <Eigen/Core>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/horizon.hpp"

namespace ferrolinde::core {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Block = Eigen::Map<RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
using ConstBlock = Eigen::Map<const RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;

// Panel width of the blocked factorisation: wide enough for the trailing products to run at
// matrix-product speed, narrow enough that the column-by-column panel work stays small.
constexpr std::size_t kPanel = 64;
// Rows per chunk of a trailing update and right-hand sides per chunk of a solve.
constexpr std::size_t kRowGrain = 96;
constexpr std::size_t kColumnGrain = 64;

// The largest magnitude of every column: the scale each pivot is judged against.
std::vector<double> column_scales(const std::vector<double>& a, std::size_t n) {
    std::vector<double> scales(n, 0.0);
    for (std::size_t row = 0; row < n; ++row) {
        const double* line = &a[row * n];
        for (std::size_t column = 0; column < n; ++column) scales[column] = std::max(scales[column], std::abs(line[column]));
    }
    return scales;
}

std::uint64_t matrix_bytes(std::uint64_t order, std::uint64_t count) {
    std::uint64_t values = 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(order, order, &values) || __builtin_mul_overflow(values, count, &values) ||
        __builtin_mul_overflow(values, sizeof(double), &bytes)) {
        return UINT64_MAX;
    }
    return bytes;
}

// Factorises columns [first, first + width) of the trailing rows: pivot search, multipliers and
// the update of the panel's remaining columns. The panel is worked on in a column-major copy, so
// every step runs down contiguous columns; its row swaps are then applied to the rest of the
// matrix in the order they were made.
void factor_panel(std::vector<double>& a, std::size_t n, std::size_t first, std::size_t width,
                  const std::vector<double>& scales, std::vector<std::size_t>& pivots, std::vector<double>& panel) {
    const std::size_t rows = n - first;
    panel.resize(rows * width);
    for (std::size_t row = 0; row < rows; ++row) {
        const double* line = &a[(first + row) * n + first];
        for (std::size_t column = 0; column < width; ++column) panel[column * rows + row] = line[column];
    }
    for (std::size_t column = 0; column < width; ++column) {
        double* current = &panel[column * rows];
        std::size_t pivot_row = column;
        double largest = std::abs(current[column]);
        for (std::size_t row = column + 1; row < rows; ++row) {
            const double magnitude = std::abs(current[row]);
            if (magnitude > largest) {
                largest = magnitude;
                pivot_row = row;
            }
        }
        // Not a number in the column also ends here: no pivot of it can be trusted.
        if (!(largest > kReconciliationPivotTolerance * scales[first + column])) throw_reconciliation_singular();
        pivots[first + column] = first + pivot_row;
        if (pivot_row != column) {
            for (std::size_t c = 0; c < width; ++c) std::swap(panel[c * rows + column], panel[c * rows + pivot_row]);
        }
        const double pivot = current[column];
        for (std::size_t row = column + 1; row < rows; ++row) current[row] /= pivot;
        for (std::size_t c = column + 1; c < width; ++c) {
            double* target = &panel[c * rows];
            const double upper = target[column];
            for (std::size_t row = column + 1; row < rows; ++row) target[row] -= current[row] * upper;
        }
    }
    for (std::size_t row = 0; row < rows; ++row) {
        double* line = &a[(first + row) * n + first];
        for (std::size_t column = 0; column < width; ++column) line[column] = panel[column * rows + row];
    }
    for (std::size_t column = first; column < first + width; ++column) {
        const std::size_t other = pivots[column];
        if (other == column) continue;
        double* x = &a[column * n];
        double* y = &a[other * n];
        std::swap_ranges(x, x + first, y);
        std::swap_ranges(x + first + width, x + n, y + first + width);
    }
}

void factor_in_place(std::vector<double>& a, std::size_t n, std::vector<std::size_t>& pivots) {
    const std::vector<double> scales = column_scales(a, n);
    std::vector<double> panel;
    for (std::size_t first = 0; first < n; first += kPanel) {
        base::check_interrupt();
        const std::size_t width = std::min(kPanel, n - first);
        factor_panel(a, n, first, width, scales, pivots, panel);
        const std::size_t rest = first + width;
        if (rest == n) break;
        const std::size_t trailing = n - rest;
        // U12 = L11^-1 A12, by chunks of columns.
        const ConstBlock l11(&a[first * n + first], width, width, Eigen::OuterStride<>(n));
        base::parallel_for(trailing, kColumnGrain * 4, [&](std::size_t begin, std::size_t end) {
            Block u12(&a[first * n + rest + begin], width, end - begin, Eigen::OuterStride<>(n));
            l11.triangularView<Eigen::UnitLower>().solveInPlace(u12);
        });
        // A22 -= L21 U12, by chunks of rows.
        const ConstBlock u12(&a[first * n + rest], width, trailing, Eigen::OuterStride<>(n));
        base::parallel_for(trailing, kRowGrain, [&](std::size_t begin, std::size_t end) {
            const ConstBlock l21(&a[(rest + begin) * n + first], end - begin, width, Eigen::OuterStride<>(n));
            Block a22(&a[(rest + begin) * n + rest], end - begin, trailing, Eigen::OuterStride<>(n));
            a22.noalias() -= l21 * u12;
        });
    }
}

}  // namespace

void throw_reconciliation_singular() { throw_invalid_input(std::string(kReconciliationSingular)); }

std::uint64_t reconciliation_memory_budget() { return physical_memory_bytes() / 4; }

bool fits_reconciliation_budget(std::uint64_t order, std::uint64_t count, std::uint64_t budget_bytes) {
    return matrix_bytes(order, count) <= budget_bytes;
}

void check_reconciliation_budget(std::uint64_t order, std::uint64_t count, std::uint64_t budget_bytes) {
    const std::uint64_t bytes = matrix_bytes(order, count);
    if (bytes > budget_bytes) {
        throw_invalid_input(fmt::format(
            "reconciliation would need dense {} x {} matrices taking {} bytes, above the memory budget of {} bytes",
            order, order, bytes, budget_bytes));
    }
}

ReconciliationLu ReconciliationLu::factor(std::vector<double> matrix, std::size_t order) {
    FL_ENSURE(matrix.size() == order * order, "normal matrix is not square");
    std::vector<std::size_t> pivots(order, 0);
    factor_in_place(matrix, order, pivots);
    return ReconciliationLu(std::move(matrix), std::move(pivots), order);
}

void ReconciliationLu::solve(std::span<double> rhs, std::size_t columns) const {
    const std::size_t n = order_;
    FL_ENSURE(rhs.size() == n * columns, "right-hand side does not match the normal matrix");
    if (n == 0 || columns == 0) return;
    for (std::size_t row = 0; row < n; ++row) {
        if (pivots_[row] != row) {
            std::swap_ranges(rhs.begin() + static_cast<std::ptrdiff_t>(row * columns),
                             rhs.begin() + static_cast<std::ptrdiff_t>((row + 1) * columns),
                             rhs.begin() + static_cast<std::ptrdiff_t>(pivots_[row] * columns));
        }
    }
    const ConstBlock lu(lu_.data(), n, n, Eigen::OuterStride<>(n));
    base::parallel_for(columns, kColumnGrain, [&](std::size_t begin, std::size_t end) {
        base::check_interrupt();
        Block block(rhs.data() + begin, n, end - begin, Eigen::OuterStride<>(columns));
        lu.triangularView<Eigen::UnitLower>().solveInPlace(block);
        lu.triangularView<Eigen::Upper>().solveInPlace(block);
    });
}

std::vector<double> ReconciliationLu::inverse() const {
    const std::size_t n = order_;
    std::vector<double> identity(n * n, 0.0);
    for (std::size_t row = 0; row < n; ++row) identity[row * n + row] = 1.0;
    solve(identity, n);
    return identity;
}

std::vector<double> solve_reconciliation_normal_equations(std::vector<std::vector<double>> matrix,
                                                          std::vector<double> rhs) {
    const std::size_t n = rhs.size();
    FL_ENSURE(matrix.size() == n, "normal matrix rows do not match the right-hand side");
    std::vector<double> dense;
    dense.reserve(n * n);
    for (std::vector<double>& row : matrix) {
        FL_ENSURE(row.size() == n, "normal matrix is not square");
        dense.insert(dense.end(), row.begin(), row.end());
        std::vector<double>().swap(row);
    }
    const ReconciliationLu lu = ReconciliationLu::factor(std::move(dense), n);
    lu.solve(rhs, 1);
    return rhs;
}

}  // namespace ferrolinde::core
