#pragma once

// The dense solver of the reconciliation's normal equations. A matrix is factorised once (LU with
// partial pivoting: in each column the row of largest magnitude, the lowest such row on ties) and
// then solves any number of right-hand sides, instead of one Gauss-Jordan elimination per
// right-hand side: the pivots chosen are the same, so is the singularity test, which refuses a
// pivot magnitude of at most 1e-12 ("reconciliation normal equations are singular"), and the
// solutions agree with elimination to rounding.
//
// Matrices are row-major in one vector. Factorisation and solves split their work into chunks of
// a fixed size, so results do not depend on the number of threads.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace ferrolinde::core {

inline constexpr double kReconciliationPivotTolerance = 1e-12;

class ReconciliationLu {
public:
    // Factorises the `order` x `order` row-major matrix (consumed).
    static ReconciliationLu factor(std::vector<double> matrix, std::size_t order);

    std::size_t order() const noexcept { return order_; }

    // Solves A X = B in place for B of `order` rows and `columns` right-hand sides, row-major.
    void solve(std::span<double> rhs, std::size_t columns) const;

    // A^-1, row-major.
    std::vector<double> inverse() const;

private:
    ReconciliationLu(std::vector<double> lu, std::vector<std::size_t> pivots, std::size_t order)
        : lu_(std::move(lu)), pivots_(std::move(pivots)), order_(order) {}

    std::vector<double> lu_;            // unit lower factor below the diagonal, upper factor on and above
    std::vector<std::size_t> pivots_;   // row swapped with row j at step j
    std::size_t order_ = 0;
};

// x with A x = b for a square A given as rows (consumed) and b of matching length.
std::vector<double> solve_reconciliation_normal_equations(std::vector<std::vector<double>> matrix,
                                                          std::vector<double> rhs);

}  // namespace ferrolinde::core
