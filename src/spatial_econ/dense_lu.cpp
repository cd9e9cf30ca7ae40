/*
 * Factors a matrix with a right-looking blocked LU and solves against the stored factors. The
 * constructor takes over the row-major storage and overwrites it in place. It leaves the
 * multipliers of L below the diagonal, with L's unit diagonal implied, and U on and above it.
 * swaps_ and log_abs_determinant_ are filled as each pivot is chosen. The solves replay those
 * swaps on the right-hand sides, then run the two triangular solves over the same storage.
 */
#include "spatial_econ/dense_lu.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "spatial_econ/spatial_econ_error.hpp"

namespace ferrolinde::spatial_econ {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Block = Eigen::Map<RowMajor, 0, Eigen::OuterStride<>>;
using ConstBlock = Eigen::Map<const RowMajor, 0, Eigen::OuterStride<>>;

// Rows of the trailing update per parallel task: enough work per task to hide the scheduling.
constexpr std::size_t update_grain = 128;

}  // namespace

// Example: n = 100 and scale 0.5 give 100 * (1 * 2.22e-16) * 64, about 1.42e-12. A scale below 1
// never lowers the tolerance.
double pivot_tolerance(std::size_t n, double scale) {
    const double epsilon = std::numeric_limits<double>::epsilon();
    return (static_cast<double>(n) * (std::max(scale, 1.0) * epsilon)) * 64.0;
}

// Expects matrix to hold n * n values in row-major order.
DenseLu::DenseLu(std::vector<double> matrix, std::size_t n, PivotTies ties, double tolerance)
    : n_(n), lu_(std::move(matrix)), swaps_(n, 0) {
    double* a = lu_.data();
    for (std::size_t k0 = 0; k0 < n; k0 += panel_width) {
        base::check_interrupt();
        const std::size_t k1 = std::min(n, k0 + panel_width);
        // The panel: columns k0 .. k1 - 1, eliminated column by column over rows k0 .. n - 1.
        for (std::size_t column = k0; column < k1; ++column) {
            std::size_t pivot_row = column;
            // Example of the tie rule: column magnitudes 3, 5, 5 pick the first 5 under Earlier
            // and the second 5 under Later.
            double best = std::abs(a[column * n + column]);
            for (std::size_t row = column + 1; row < n; ++row) {
                const double magnitude = std::abs(a[row * n + column]);
                if (ties == PivotTies::Later ? magnitude >= best : magnitude > best) {
                    best = magnitude;
                    pivot_row = row;
                }
            }
            // best is the column's largest magnitude, so reaching the throw means every candidate
            // row is at or below tolerance.
            if (best <= tolerance) throw SpatialEconError::singular_system();
            swaps_[column] = pivot_row;
            if (pivot_row != column) {
                // Whole rows are exchanged, including the multipliers already stored left of this
                // column, so L matches the permutation the solves replay.
                std::swap_ranges(a + column * n, a + column * n + n, a + pivot_row * n);
            }
            const double pivot = a[column * n + column];
            // Summing logarithms avoids the overflow or underflow that a product of n pivots could
            // reach; the pivots' signs are dropped.
            log_abs_determinant_ += std::log(std::abs(pivot));
            const double* pivot_values = a + column * n;
            for (std::size_t row = column + 1; row < n; ++row) {
                double* values = a + row * n;
                const double factor = values[column] / pivot;
                values[column] = factor;
                // Columns to the right of the panel are left for the U12 step and the trailing
                // update.
                for (std::size_t other = column + 1; other < k1; ++other) values[other] -= factor * pivot_values[other];
            }
        }
        // The last panel has nothing to its right, so the block steps are skipped.
        if (k1 == n) break;
        // U12 = L11^-1 A12, in the order the unblocked elimination applies the panel's pivots.
        for (std::size_t column = k0; column < k1; ++column) {
            const double* pivot_values = a + column * n;
            for (std::size_t row = column + 1; row < k1; ++row) {
                double* values = a + row * n;
                const double factor = values[column];
                for (std::size_t other = k1; other < n; ++other) values[other] -= factor * pivot_values[other];
            }
        }
        // A22 -= L21 U12, by row blocks in parallel; each block is computed the same way whatever
        // the number of workers.
        const std::size_t trailing = n - k1;
        const std::size_t width = k1 - k0;
        ConstBlock upper(a + k0 * n + k1, static_cast<Eigen::Index>(width), static_cast<Eigen::Index>(trailing),
                         Eigen::OuterStride<>(static_cast<Eigen::Index>(n)));
        // Tasks own disjoint row ranges of A22 and only read L21 and U12, which this step never
        // writes, so writes cannot overlap.
        base::parallel_for(trailing, update_grain, [&](std::size_t begin, std::size_t end) {
            base::check_interrupt();
            const auto rows = static_cast<Eigen::Index>(end - begin);
            ConstBlock lower(a + (k1 + begin) * n + k0, rows, static_cast<Eigen::Index>(width),
                             Eigen::OuterStride<>(static_cast<Eigen::Index>(n)));
            Block target(a + (k1 + begin) * n + k1, rows, static_cast<Eigen::Index>(trailing),
                         Eigen::OuterStride<>(static_cast<Eigen::Index>(n)));
            target.noalias() -= lower * upper;
        });
    }
}

void DenseLu::solve_in_place(std::span<double> rhs) const { solve_columns_in_place(rhs, 1); }

// rhs must hold n * columns values. Swaps are applied in ascending step order, as they were made.
// Then L is solved with its implied unit diagonal, and then U.
void DenseLu::solve_columns_in_place(std::span<double> rhs, std::size_t columns) const {
    const auto n = static_cast<Eigen::Index>(n_);
    Eigen::Map<Eigen::MatrixXd> b(rhs.data(), n, static_cast<Eigen::Index>(columns));
    for (std::size_t step = 0; step < n_; ++step) {
        if (swaps_[step] != step) b.row(static_cast<Eigen::Index>(step)).swap(b.row(static_cast<Eigen::Index>(swaps_[step])));
    }
    Eigen::Map<const RowMajor> lu(lu_.data(), n, n);
    lu.triangularView<Eigen::UnitLower>().solveInPlace(b);
    lu.triangularView<Eigen::Upper>().solveInPlace(b);
}

}  // namespace ferrolinde::spatial_econ
