#pragma once

// The linear algebra of the piecewise fit: the penalised normal equations solved by Gauss-Jordan
// elimination with partial pivoting, refined by coordinate descent when changepoint deltas carry an
// L1 penalty or regressors a sign constraint, and the inverse of the penalised normal matrix (the
// coefficient covariance). The elimination and the pivot rule are part of the model's results
// (which pivots fail, what the covariance holds), so they are written out here rather than taken
// from a general solver.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/forecasting/piecewise/config.hpp"

namespace ferrolinde::core {

// A square matrix, row-major.
class PiecewiseSquareMatrix {
public:
    explicit PiecewiseSquareMatrix(std::size_t order) : order_(order), values_(order * order, 0.0) {}

    std::size_t order() const noexcept { return order_; }
    double& at(std::size_t row, std::size_t column) noexcept { return values_[row * order_ + column]; }
    double at(std::size_t row, std::size_t column) const noexcept { return values_[row * order_ + column]; }
    std::span<double> row(std::size_t row) noexcept { return {values_.data() + row * order_, order_}; }
    std::span<const double> row(std::size_t row) const noexcept { return {values_.data() + row * order_, order_}; }

    // Copies the upper triangle onto the lower one.
    void mirror_upper();

    // One list per row.
    std::vector<std::vector<double>> rows() const;

private:
    std::size_t order_;
    std::vector<double> values_;
};

// Below this absolute value a pivot (or a descent diagonal) counts as zero.
inline constexpr double kPiecewisePivotTolerance = 1e-12;

// The solution x of A x = b, or nothing when the system is singular. Gauss-Jordan on copies (the
// pivot of each column is the row at or below the diagonal of largest magnitude, the first on
// ties; a pivot below 1e-12 in magnitude is singular). Then, when an extra regressor column carries
// a sign constraint or there are changepoints with a positive (or NaN) L1 strength, coordinate
// descent on A and b from x: at most 100 sweeps over the columns in order, the changepoint columns
// soft-thresholded, constrained regressor columns clamped to their sign, stopping when a sweep
// moves no coefficient by 1e-10 or more (a diagonal not above 1e-12 or not finite is singular).
// The regressor columns are located by the configuration's design with `changepoint_count`
// changepoints; a smaller system (the trend prefit) has none.
std::optional<std::vector<double>> solve_piecewise_normal_equations(const PiecewiseSquareMatrix& a,
                                                                    std::span<const double> b,
                                                                    std::size_t changepoint_count,
                                                                    const PiecewiseLinearSeasonalConfig& config);

// A⁻¹ by Gauss-Jordan elimination against the identity with the solver's pivot rule, or nothing
// when a pivot is below 1e-12 in magnitude.
std::optional<std::vector<std::vector<double>>> invert_piecewise_normal_matrix(const PiecewiseSquareMatrix& a);

}  // namespace ferrolinde::core
