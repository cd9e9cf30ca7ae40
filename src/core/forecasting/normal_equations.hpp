#pragma once

// The dense solver of the reconciliation's systems. A matrix is factorised once (LU with partial
// pivoting: in each column the row of largest magnitude, the lowest such row on ties) and then
// solves any number of right-hand sides, instead of one Gauss-Jordan elimination per right-hand
// side: the pivots chosen are the same and the solutions agree with elimination to rounding.
//
// "Singular" is decided against the matrix's own scale: a pivot whose magnitude is at most 1e-12
// times the largest magnitude of its column in the matrix as given refuses the system
// ("reconciliation normal equations are singular"). Scaling a matrix by any factor leaves the
// decision unchanged, so systems whose entries are all small are solved and systems whose columns
// have cancelled down to rounding noise are refused, however large their entries.
//
// Matrices are row-major in one vector. Factorisation and solves split their work into chunks of
// a fixed size, so results do not depend on the number of threads; both look for a stop request
// (base/interrupt.hpp) once per block of work.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolinde::core {

inline constexpr double kReconciliationPivotTolerance = 1e-12;
inline constexpr std::string_view kReconciliationSingular = "reconciliation normal equations are singular";

// CoreError::InvalidInput "reconciliation normal equations are singular".
[[noreturn]] void throw_reconciliation_singular();

// Dense reconciliation systems are checked against a memory budget before they are allocated:
// `count` matrices of order `order` (64-bit values) must fit within `budget_bytes`, else
// CoreError::InvalidInput "reconciliation would need dense {order} x {order} matrices taking
// {bytes} bytes, above the memory budget of {budget} bytes" (bytes of all `count`). The default
// budget is a quarter of the machine's physical memory.
std::uint64_t reconciliation_memory_budget();
bool fits_reconciliation_budget(std::uint64_t order, std::uint64_t count, std::uint64_t budget_bytes);
void check_reconciliation_budget(std::uint64_t order, std::uint64_t count, std::uint64_t budget_bytes);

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
