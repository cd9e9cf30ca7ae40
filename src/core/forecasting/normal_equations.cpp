#include "core/forecasting/normal_equations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <Eigen/Core>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "base/saturating.hpp"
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

// Solves pairs of the condition estimate at most: it settles in two or three on almost every
// matrix.
constexpr std::size_t kEstimatorIterations = 5;

// Scales rows, then columns, by powers of two so that each has its largest magnitude in [0.5, 1):
// exact, so the factors solve the given system. A zero row or column (or one holding a value that
// is not a number) makes the matrix singular.
void equilibrate(std::vector<double>& a, std::size_t n, std::vector<double>& rows, std::vector<double>& columns) {
    rows.assign(n, 1.0);
    columns.assign(n, 0.0);
    for (std::size_t row = 0; row < n; ++row) {
        double* line = &a[row * n];
        double largest = 0.0;
        for (std::size_t column = 0; column < n; ++column) {
            const double magnitude = std::abs(line[column]);
            if (!(magnitude <= largest)) largest = magnitude;  // a NaN wins and is refused below
        }
        const std::optional<double> scale = power_of_two_scale(largest);
        if (!scale) throw_reconciliation_singular();
        rows[row] = *scale;
        for (std::size_t column = 0; column < n; ++column) {
            line[column] *= *scale;
            columns[column] = std::max(columns[column], std::abs(line[column]));
        }
    }
    for (std::size_t column = 0; column < n; ++column) {
        const std::optional<double> scale = power_of_two_scale(columns[column]);
        if (!scale) throw_reconciliation_singular();
        columns[column] = *scale;
    }
    for (std::size_t row = 0; row < n; ++row) {
        double* line = &a[row * n];
        for (std::size_t column = 0; column < n; ++column) line[column] *= columns[column];
    }
}

// The largest column sum of magnitudes.
double one_norm(const std::vector<double>& a, std::size_t n) {
    std::vector<double> sums(n, 0.0);
    for (std::size_t row = 0; row < n; ++row) {
        const double* line = &a[row * n];
        for (std::size_t column = 0; column < n; ++column) sums[column] += std::abs(line[column]);
    }
    return n == 0 ? 0.0 : *std::max_element(sums.begin(), sums.end());
}

std::uint64_t matrix_bytes(std::uint64_t order, std::uint64_t count) {
    return base::saturating_product({order, order, count, sizeof(double)});
}

// Factorises columns [first, first + width) of the trailing rows: pivot search, multipliers and
// the update of the panel's remaining columns. The panel is worked on in a column-major copy, so
// every step runs down contiguous columns; its row swaps are then applied to the rest of the
// matrix in the order they were made.
void factor_panel(std::vector<double>& a, std::size_t n, std::size_t first, std::size_t width,
                  std::vector<std::size_t>& pivots, std::vector<double>& panel) {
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
        // Every column of the equilibrated matrix had its largest magnitude in [0.5, 1). Not a
        // number in the column also ends here: no pivot of it can be trusted.
        if (!(largest > kReconciliationPivotTolerance)) throw_reconciliation_singular();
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
    std::vector<double> panel;
    for (std::size_t first = 0; first < n; first += kPanel) {
        base::check_interrupt();
        const std::size_t width = std::min(kPanel, n - first);
        factor_panel(a, n, first, width, pivots, panel);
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

std::optional<double> power_of_two_scale(double largest) {
    if (!(largest > 0.0) || !std::isfinite(largest)) return std::nullopt;
    int exponent = 0;
    std::frexp(largest, &exponent);
    // Below 2^-1023 (subnormal magnitudes) the largest power of two a double holds brings the
    // values into the normal range, if not quite up to 0.5.
    const double scale = std::ldexp(1.0, std::min(-exponent, std::numeric_limits<double>::max_exponent - 1));
    if (scale == 0.0) return std::nullopt;
    return scale;
}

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

void check_residual_copy_budget(std::uint64_t rows, std::uint64_t columns, std::uint64_t budget_bytes) {
    const std::uint64_t bytes = base::saturating_product({rows, columns, sizeof(double)});
    if (bytes > budget_bytes) {
        throw_invalid_input(fmt::format(
            "reconciliation would need a copy of {} x {} residuals taking {} bytes, above the memory budget of {} bytes",
            rows, columns, bytes, budget_bytes));
    }
}

double estimate_inverse_one_norm(std::size_t order, const std::function<void(std::span<double>)>& solve,
                                 const std::function<void(std::span<double>)>& solve_transposed) {
    const std::size_t n = order;
    if (n == 0) return 0.0;
    const auto size = static_cast<double>(n);
    std::vector<double> x(n, 1.0 / size);
    std::vector<double> z(n);
    double estimate = 0.0;
    std::size_t last_column = n;
    for (std::size_t iteration = 0; iteration < kEstimatorIterations; ++iteration) {
        base::check_interrupt();
        solve(x);
        double norm = 0.0;
        for (const double value : x) norm += std::abs(value);
        if (!std::isfinite(norm)) return norm;
        if (iteration > 0 && norm <= estimate) break;
        estimate = norm;
        for (std::size_t row = 0; row < n; ++row) z[row] = x[row] >= 0.0 ? 1.0 : -1.0;
        solve_transposed(z);
        std::size_t column = 0;
        for (std::size_t row = 1; row < n; ++row) {
            if (std::abs(z[row]) > std::abs(z[column])) column = row;
        }
        if (column == last_column) break;
        last_column = column;
        std::fill(x.begin(), x.end(), 0.0);
        x[column] = 1.0;
    }
    for (std::size_t row = 0; row < n; ++row) {
        const double sign = row % 2 == 0 ? 1.0 : -1.0;
        x[row] = sign * (1.0 + (n > 1 ? static_cast<double>(row) / (size - 1.0) : 0.0));
    }
    solve(x);
    double alternative = 0.0;
    for (const double value : x) alternative += std::abs(value);
    return std::max(estimate, 2.0 * alternative / (3.0 * size));
}

ReconciliationLu ReconciliationLu::factor(std::vector<double> matrix, std::size_t order, double entry_error) {
    FL_ENSURE(matrix.size() == order * order, "normal matrix is not square");
    ReconciliationLu lu;
    lu.order_ = order;
    lu.pivots_.assign(order, 0);
    equilibrate(matrix, order, lu.row_scales_, lu.column_scales_);
    const double norm = one_norm(matrix, order);
    factor_in_place(matrix, order, lu.pivots_);
    lu.lu_ = std::move(matrix);
    if (order == 0) return lu;
    base::check_interrupt();
    lu.condition_ = norm * estimate_inverse_one_norm(
                               order, [&lu](std::span<double> x) { lu.solve_equilibrated(x); },
                               [&lu](std::span<double> x) { lu.solve_equilibrated_transposed(x); });
    // The solve's own rounding counts as one unit (the first-order bound: relative error about the
    // condition times the unit roundoff); what the caller's forming left in the entries adds to it.
    const double error = std::numeric_limits<double>::epsilon() + entry_error;
    if (!(lu.condition_ * error <= kReconciliationAccuracy)) throw_reconciliation_singular();
    return lu;
}

void ReconciliationLu::solve_equilibrated(std::span<double> vector) const {
    const std::size_t n = order_;
    for (std::size_t row = 0; row < n; ++row) {
        if (pivots_[row] != row) std::swap(vector[row], vector[pivots_[row]]);
    }
    const ConstBlock lu(lu_.data(), n, n, Eigen::OuterStride<>(n));
    Eigen::Map<Eigen::VectorXd> x(vector.data(), static_cast<Eigen::Index>(n));
    lu.triangularView<Eigen::UnitLower>().solveInPlace(x);
    lu.triangularView<Eigen::Upper>().solveInPlace(x);
}

void ReconciliationLu::solve_equilibrated_transposed(std::span<double> vector) const {
    // P E = L U, so E^T = U^T L^T P and E^-T b = P^T L^-T U^-T b.
    const std::size_t n = order_;
    const ConstBlock lu(lu_.data(), n, n, Eigen::OuterStride<>(n));
    Eigen::Map<Eigen::VectorXd> x(vector.data(), static_cast<Eigen::Index>(n));
    lu.transpose().triangularView<Eigen::Lower>().solveInPlace(x);
    lu.transpose().triangularView<Eigen::UnitUpper>().solveInPlace(x);
    for (std::size_t row = n; row-- > 0;) {
        if (pivots_[row] != row) std::swap(vector[row], vector[pivots_[row]]);
    }
}

void ReconciliationLu::solve_vector(std::span<double> vector) const {
    // A = R^-1 E C^-1, so A^-1 = C E^-1 R.
    for (std::size_t row = 0; row < order_; ++row) vector[row] *= row_scales_[row];
    solve_equilibrated(vector);
    for (std::size_t row = 0; row < order_; ++row) vector[row] *= column_scales_[row];
}

void ReconciliationLu::solve_vector_transposed(std::span<double> vector) const {
    // A^-T = R E^-T C.
    for (std::size_t row = 0; row < order_; ++row) vector[row] *= column_scales_[row];
    solve_equilibrated_transposed(vector);
    for (std::size_t row = 0; row < order_; ++row) vector[row] *= row_scales_[row];
}

double ReconciliationLu::componentwise_error(std::span<const double> g) const {
    FL_ENSURE(g.size() == order_, "error bound does not match the normal matrix");
    if (order_ == 0) return 0.0;
    // || |A^-1| g ||_inf = || A^-1 diag(g) ||_inf = || diag(g) A^-T ||_1: the estimator's "solve"
    // applies diag(g) A^-T, its transposed solve A^-1 diag(g).
    return estimate_inverse_one_norm(
        order_,
        [this, g](std::span<double> x) {
            solve_vector_transposed(x);
            for (std::size_t row = 0; row < order_; ++row) x[row] *= g[row];
        },
        [this, g](std::span<double> x) {
            for (std::size_t row = 0; row < order_; ++row) x[row] *= g[row];
            solve_vector(x);
        });
}

void ReconciliationLu::solve(std::span<double> rhs, std::size_t columns) const {
    const std::size_t n = order_;
    FL_ENSURE(rhs.size() == n * columns, "right-hand side does not match the normal matrix");
    if (n == 0 || columns == 0) return;
    for (std::size_t row = 0; row < n; ++row) {
        double* line = rhs.data() + row * columns;
        for (std::size_t column = 0; column < columns; ++column) line[column] *= row_scales_[row];
    }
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
    for (std::size_t row = 0; row < n; ++row) {
        double* line = rhs.data() + row * columns;
        for (std::size_t column = 0; column < columns; ++column) line[column] *= column_scales_[row];
    }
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
