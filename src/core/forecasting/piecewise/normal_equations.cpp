/*
 * Solves the piecewise model's penalised normal equations and inverts its normal matrix, both
 * through one in-place Gauss-Jordan routine that takes any number of right-hand columns. The
 * solver eliminates with a single column; only when the configuration asks for changepoint L1
 * shrinkage or regressor sign constraints does it go on with coordinate descent on the original A
 * and b, started from the exact solution. Inversion runs the same elimination against the
 * identity, so both refuse the same pivots. Both work on copies and leave the caller's matrix
 * unchanged.
 */
#include "core/forecasting/piecewise/normal_equations.hpp"

#include <cmath>
#include <utility>

#include "base/interrupt.hpp"
#include "core/forecasting/piecewise/design.hpp"

namespace ferrolinde::core {

// Only lower-triangle cells are written, each from its transposed upper cell, e.g. at(2,0) takes
// at(0,2); the diagonal and upper triangle stay as they are.
void PiecewiseSquareMatrix::mirror_upper() {
    for (std::size_t row_index = 1; row_index < order_; ++row_index) {
        for (std::size_t column = 0; column < row_index; ++column) at(row_index, column) = at(column, row_index);
    }
}

// Copies each row into its own vector, so the result shares no storage with the matrix.
std::vector<std::vector<double>> PiecewiseSquareMatrix::rows() const {
    std::vector<std::vector<double>> out;
    out.reserve(order_);
    for (std::size_t index = 0; index < order_; ++index) out.emplace_back(row(index).begin(), row(index).end());
    return out;
}

namespace {

// Reduces `a` to the identity, applying the same row operations to the `width` columns of `rhs`
// (row-major, a.order() rows). False when a pivot is below the tolerance. Columns left of the
// diagonal are already zero in the pivot row, so row operations start at the diagonal; rows whose
// factor is exactly zero are left as they are.
bool gauss_jordan(PiecewiseSquareMatrix& a, std::vector<double>& rhs, std::size_t width) {
    const std::size_t n = a.order();
    for (std::size_t column = 0; column < n; ++column) {
        // Each column sweeps the whole matrix: a wide design's solve can be stopped between them.
        base::check_interrupt();
        // Partial pivoting: the strict > below keeps the earliest row when magnitudes tie.
        std::size_t pivot_row = column;
        double pivot_magnitude = std::fabs(a.at(column, column));
        for (std::size_t candidate = column + 1; candidate < n; ++candidate) {
            const double magnitude = std::fabs(a.at(candidate, column));
            if (magnitude > pivot_magnitude) {
                pivot_row = candidate;
                pivot_magnitude = magnitude;
            }
        }
        // The pivot is the largest magnitude at or below the diagonal, so a pivot under tolerance
        // means the rest of the column is numerically zero.
        if (pivot_magnitude < kPiecewisePivotTolerance) return false;
        // The whole row of `a` and the matching row of every rhs column are swapped together,
        // keeping the system equivalent.
        if (pivot_row != column) {
            for (std::size_t j = 0; j < n; ++j) std::swap(a.at(pivot_row, j), a.at(column, j));
            for (std::size_t j = 0; j < width; ++j) std::swap(rhs[pivot_row * width + j], rhs[column * width + j]);
        }
        const double pivot = a.at(column, column);
        // Normalising from the diagonal is enough because earlier columns of this row were already
        // cleared; afterwards a(column, column) is 1.
        for (std::size_t j = column; j < n; ++j) a.at(column, j) /= pivot;
        for (std::size_t j = 0; j < width; ++j) rhs[column * width + j] /= pivot;
        // Rows above the pivot are cleared too, so at the end `a` is the identity and rhs holds
        // A⁻¹ times the original right-hand columns.
        for (std::size_t other = 0; other < n; ++other) {
            if (other == column) continue;
            const double factor = a.at(other, column);
            if (factor == 0.0) continue;
            for (std::size_t j = column; j < n; ++j) a.at(other, j) -= factor * a.at(column, j);
            for (std::size_t j = 0; j < width; ++j) rhs[other * width + j] -= factor * rhs[column * width + j];
        }
    }
    return true;
}

// The sweep count caps descent work; the tolerance is the largest per-sweep coefficient move at
// which descent stops.
constexpr std::size_t kMaxDescentSweeps = 100;
constexpr double kDescentTolerance = 1e-10;

}  // namespace

std::optional<std::vector<double>> solve_piecewise_normal_equations(const PiecewiseSquareMatrix& a,
                                                                    std::span<const double> b,
                                                                    std::size_t changepoint_count,
                                                                    const PiecewiseLinearSeasonalConfig& config) {
    const std::size_t n = b.size();
    // A size mismatch between A and b is reported as no solution rather than read past either.
    if (a.order() != n) return std::nullopt;
    PiecewiseSquareMatrix reduced = a;
    std::vector<double> x(b.begin(), b.end());
    // Width 1: b is the single right-hand column, so after elimination x holds the exact solution
    // A⁻¹b.
    if (!gauss_jordan(reduced, x, 1)) return std::nullopt;

    // Sign constraints sit on the extra regressor columns of the full design.
    std::vector<std::int8_t> constraints(n, 0);
    bool constrained = false;
    const std::size_t regressor_count = config.extra_regressors.size();
    // Regressor columns are the last regressor_count features of the full design, e.g. 30 features
    // and 3 regressors put them at 27, 28 and 29; the column >= n test below skips them in a
    // smaller system.
    const std::size_t regressor_start =
        static_cast<std::size_t>(piecewise_feature_count(config, changepoint_count)) - regressor_count;
    for (std::size_t index = 0; index < regressor_count; ++index) {
        const std::size_t column = regressor_start + index;
        const auto found = config.extra_regressor_monotonic_constraints.find(config.extra_regressors[index]);
        if (column >= n || found == config.extra_regressor_monotonic_constraints.end()) continue;
        constraints[column] = found->second;
        constrained = constrained || found->second != 0;
    }
    const double lambda = config.changepoint_l1_regularization;
    // NaN fails lambda > 0.0, so it is tested on its own; a NaN strength makes every threshold
    // comparison below false, which sets each changepoint delta to 0.
    const bool l1 = changepoint_count > 0 && (lambda > 0.0 || std::isnan(lambda));
    // Without constraints or an L1 penalty the exact elimination result is final.
    if (!constrained && !l1) return x;

    for (std::size_t sweep = 0; sweep < kMaxDescentSweeps; ++sweep) {
        base::check_interrupt();
        double largest_change = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // Descent uses the original A and b, not the reduced copies; a diagonal that cannot be
            // divided by reports the system as singular.
            const double diagonal = a.at(j, j);
            if (!std::isfinite(diagonal) || std::fabs(diagonal) <= kPiecewisePivotTolerance) return std::nullopt;
            double others = 0.0;
            // Gauss-Seidel order: x[k] for k < j already holds this sweep's new values.
            for (std::size_t k = 0; k < n; ++k) {
                if (k != j) others += a.at(j, k) * x[k];
            }
            double q = b[j] - others;
            // Changepoint deltas occupy columns 2 to changepoint_count + 1; e.g. with lambda 0.5,
            // q = 0.8 becomes 0.3 and q = -0.2 becomes 0.
            if (j >= 2 && j < changepoint_count + 2) {
                // Soft threshold: the L1 penalty pulls a changepoint delta to exactly zero.
                if (q > lambda) {
                    q -= lambda;
                } else if (q < -lambda) {
                    q += lambda;
                } else {
                    q = 0.0;
                }
            }
            double updated = q / diagonal;
            // The clamp comes after the update: +1 forbids a negative coefficient, -1 a positive
            // one, and any other value leaves the column free.
            if (constraints[j] == 1) updated = std::max(updated, 0.0);
            if (constraints[j] == -1) updated = std::min(updated, 0.0);
            const double change = std::fabs(updated - x[j]);
            if (change > largest_change) largest_change = change;
            x[j] = updated;
        }
        // If no sweep settles within the cap, the last iterate is returned as it stands.
        if (largest_change < kDescentTolerance) break;
    }
    return x;
}

std::optional<std::vector<std::vector<double>>> invert_piecewise_normal_matrix(const PiecewiseSquareMatrix& a) {
    const std::size_t n = a.order();
    PiecewiseSquareMatrix reduced = a;
    // Starts the right-hand side as the n×n identity, row-major, so its n columns become A⁻¹ after
    // elimination.
    std::vector<double> inverse(n * n, 0.0);
    for (std::size_t index = 0; index < n; ++index) inverse[index * n + index] = 1.0;
    if (!gauss_jordan(reduced, inverse, n)) return std::nullopt;
    std::vector<std::vector<double>> rows;
    rows.reserve(n);
    for (std::size_t index = 0; index < n; ++index) {
        // Splits the flat row-major buffer into one vector per row.
        rows.emplace_back(inverse.begin() + static_cast<std::ptrdiff_t>(index * n),
                          inverse.begin() + static_cast<std::ptrdiff_t>((index + 1) * n));
    }
    return rows;
}

}  // namespace ferrolinde::core
