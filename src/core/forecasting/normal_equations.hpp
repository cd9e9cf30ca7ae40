#pragma once

// The dense solver of the reconciliation's systems. A matrix is factorised once (LU with partial
// pivoting: in each column the row of largest magnitude, the lowest such row on ties) and then
// solves any number of right-hand sides, instead of one Gauss-Jordan elimination per right-hand
// side: the pivots chosen are the same and the solutions agree with elimination to rounding.
//
// "Singular" means that the solution cannot be trusted to about 1e-6. The matrix is first
// equilibrated by powers of two (each row by its largest magnitude, then each column by its largest
// magnitude), which is exact and makes the decision independent of the scale of any row or column.
// A pivot of the equilibrated matrix at most 1e-12 refuses it at once; after the factorisation the
// 1-norm condition number of the equilibrated matrix is estimated (Hager's method, refined by
// Higham, from a few solves with the factors), and the system is refused when that condition times
// the relative error of its entries (the rounding of the solve, or the larger error with which the
// caller formed them) exceeds 1e-6 ("reconciliation normal equations are singular"). Pivots alone
// cannot see a matrix whose columns are all large but nearly dependent.
//
// Matrices are row-major in one vector. Factorisation and solves split their work into chunks of
// a fixed size, so results do not depend on the number of threads; both look for a stop request
// (base/interrupt.hpp) once per block of work.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrolinde::core {

inline constexpr double kReconciliationPivotTolerance = 1e-12;
// The relative accuracy below which a solution is refused as singular.
inline constexpr double kReconciliationAccuracy = 1e-6;
inline constexpr std::string_view kReconciliationSingular = "reconciliation normal equations are singular";

// CoreError::InvalidInput "reconciliation normal equations are singular".
[[noreturn]] void throw_reconciliation_singular();

// 2^-e with e the binary exponent of `largest`, so that largest x 2^-e lies in [0.5, 1) (for a
// subnormal `largest`, 2^1023, which brings it into the normal range): scaling by it is exact.
// nullopt for zero and values that are not finite.
std::optional<double> power_of_two_scale(double largest);

// Dense reconciliation systems are checked against a memory budget before they are allocated:
// `count` matrices of order `order` (64-bit values) must fit within `budget_bytes`, else
// CoreError::InvalidInput "reconciliation would need dense {order} x {order} matrices taking
// {bytes} bytes, above the memory budget of {budget} bytes" (bytes of all `count`). The default
// budget is a quarter of the machine's physical memory.
std::uint64_t reconciliation_memory_budget();
bool fits_reconciliation_budget(std::uint64_t order, std::uint64_t count, std::uint64_t budget_bytes);
void check_reconciliation_budget(std::uint64_t order, std::uint64_t count, std::uint64_t budget_bytes);
// The working copy of the residuals (`rows` x `columns` 64-bit values) against the same budget:
// CoreError::InvalidInput "reconciliation would need a copy of {rows} x {columns} residuals taking
// {bytes} bytes, above the memory budget of {budget} bytes".
void check_residual_copy_budget(std::uint64_t rows, std::uint64_t columns, std::uint64_t budget_bytes);

// Hager's estimate of the 1-norm of A^-1 with Higham's refinements (the LAPACK DLACON scheme), for
// an `order` x `order` matrix A given only by solves with A and with its transpose (each in place
// on one vector): a few solves climb to a column of large norm, an alternating test vector guards
// against the climb stalling. A lower bound, usually within a factor of three of the norm.
double estimate_inverse_one_norm(std::size_t order, const std::function<void(std::span<double>)>& solve,
                                 const std::function<void(std::span<double>)>& solve_transposed);

class ReconciliationLu {
public:
    // Factorises the `order` x `order` row-major matrix (consumed). `entry_error` is the relative
    // error with which the caller formed the entries, as a fraction of the equilibrated matrix's
    // entries of largest magnitude (0: exact entries, only the solve's own rounding counts).
    static ReconciliationLu factor(std::vector<double> matrix, std::size_t order, double entry_error = 0.0);

    std::size_t order() const noexcept { return order_; }

    // Solves A X = B in place for B of `order` rows and `columns` right-hand sides, row-major.
    void solve(std::span<double> rhs, std::size_t columns) const;

    // The estimated 1-norm condition number of the equilibrated matrix.
    double condition() const noexcept { return condition_; }

    // An estimate of || |A^-1| g ||_inf for a non-negative `g` of `order` values: the largest change
    // of a solution whose right-hand side, or the product of the matrix with it, may be off by g
    // entry by entry (the componentwise forward-error bound, estimated as LAPACK's refinement
    // does, by Hager's method on A^-1 diag(g)). Far tighter than condition x relative error when
    // the errors are small where the system is sensitive.
    double componentwise_error(std::span<const double> g) const;

private:
    ReconciliationLu() = default;

    // x = E^-1 b (transposed: E^-T b) in place for one vector, E the equilibrated matrix.
    void solve_equilibrated(std::span<double> vector) const;
    void solve_equilibrated_transposed(std::span<double> vector) const;
    // x = A^-1 b (transposed: A^-T b) in place for one vector of the given matrix.
    void solve_vector(std::span<double> vector) const;
    void solve_vector_transposed(std::span<double> vector) const;

    std::vector<double> lu_;             // unit lower factor below the diagonal, upper factor on and above
    std::vector<std::size_t> pivots_;    // row swapped with row j at step j
    std::vector<double> row_scales_;     // powers of two: E = diag(row) A diag(column)
    std::vector<double> column_scales_;
    std::size_t order_ = 0;
    double condition_ = 1.0;
};

// x with A x = b for a square A given as rows (consumed) and b of matching length.
std::vector<double> solve_reconciliation_normal_equations(std::vector<std::vector<double>> matrix,
                                                          std::vector<double> rhs);

}  // namespace ferrolinde::core
