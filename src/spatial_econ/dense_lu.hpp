#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrolinde::spatial_econ {

// Which row becomes the pivot when several rows hold the largest magnitude in the pivot column.
enum class PivotTies : std::uint8_t { Earlier, Later };

// LU factorisation with partial pivoting of a dense row-major n x n matrix, in place.
//
// The pivot of column c is the row among c ... n - 1 with the largest magnitude in that column,
// ties broken by `ties`; a pivot whose magnitude is at most `tolerance` makes the matrix count as
// singular (SpatialEconError::SingularSystem). Matrices wider than one panel are factored by
// blocks: a panel of columns is eliminated column by column (the pivot search sees exactly the
// values the unblocked elimination would), then the rows to its right are solved and the trailing
// matrix is updated by one matrix product, computed by row blocks in parallel. The pivot
// sequence therefore equals the unblocked one, and the factors agree with it to rounding (the
// product sums its terms in another order); a matrix of one panel is eliminated exactly as the
// unblocked procedure does.
class DenseLu {
public:
    static constexpr std::size_t panel_width = 64;

    DenseLu(std::vector<double> matrix, std::size_t n, PivotTies ties, double tolerance);

    std::size_t size() const noexcept { return n_; }

    // The sum of ln|u_cc| over the pivots, in column order.
    double log_abs_determinant() const noexcept { return log_abs_determinant_; }

    // Solves A x = b for one right-hand side, in place.
    void solve_in_place(std::span<double> rhs) const;

    // Solves A X = B for `columns` right-hand sides held column by column (column-major n x columns).
    void solve_columns_in_place(std::span<double> rhs, std::size_t columns) const;

private:
    std::size_t n_;
    std::vector<double> lu_;
    std::vector<std::size_t> swaps_;  // at step c, row c was exchanged with row swaps_[c]
    double log_abs_determinant_ = 0.0;
};

// The singular tolerance of the likelihood's log-determinant and of the linear solves:
// (n * (max(scale, 1) * 2^-52)) * 64, where scale is the largest magnitude in the matrix.
double pivot_tolerance(std::size_t n, double scale);

}  // namespace ferrolinde::spatial_econ
