/*
 * Fits and evaluates a leaf's linear model: a weighted ridge regression of the targets on an
 * intercept plus chosen feature columns. Both fit overloads hand accessor lambdas to fit_rows.
 * fit_rows validates the inputs, accumulates the weighted normal equations, adds lambda_l2 to
 * every diagonal entry except the intercept's, and solves by Gaussian elimination with partial
 * pivoting followed by back substitution. predict throws on a feature index beyond the row, while
 * the noexcept leaf_value falls back to the intercept.
 */
#include "core/tree/linear_leaf.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/data/matrix.hpp"

namespace ferrolinde::core {

namespace {

// row_at(r) returns row r as a span; target_at(r) and weight_at(r) return row r's target and
// weight.
template <class RowAt>
LinearLeafModel fit_rows(std::size_t row_count, RowAt&& row_at, std::size_t target_count, std::size_t weight_count,
                         const auto& target_at, const auto& weight_at, double lambda_l2,
                         std::vector<std::uint64_t> features) {
    if (row_count != target_count || row_count != weight_count) {
        throw_invalid_input("X, y, and weights must have the same row count");
    }
    if (row_count == 0) throw_invalid_input("linear leaf fit requires at least one row");
    if (!std::isfinite(lambda_l2) || lambda_l2 < 0.0) throw_invalid_input("lambda_l2 must be finite and non-negative");

    // Column 0 is the constant 1 that carries the intercept. Example: features {2, 5} give m = 3
    // and z = (1, x[2], x[5]).
    const std::size_t m = features.size() + 1;
    // Row-major m x m normal matrix; the full matrix is accumulated (not one triangle) so the
    // elimination sees exactly the sums a plain loop produces.
    std::vector<double> a(m * m, 0.0);
    std::vector<double> b(m, 0.0);
    std::vector<double> z(m, 0.0);
    // Each row adds w·z·zᵀ to a and w·y·z to b; a zero-weight row adds nothing.
    for (std::size_t r = 0; r < row_count; ++r) {
        const double y = target_at(r);
        const double w = weight_at(r);
        if (!std::isfinite(y) || !std::isfinite(w) || w < 0.0) {
            throw_invalid_input("targets and weights must be finite, with non-negative weights");
        }
        const std::span<const double> row = row_at(r);
        z[0] = 1.0;
        for (std::size_t i = 0; i < features.size(); ++i) {
            const std::uint64_t feature = features[i];
            if (feature >= row.size()) throw_invalid_input(fmt::format("feature index {} is out of bounds", feature));
            const double value = row[static_cast<std::size_t>(feature)];
            if (!std::isfinite(value)) throw_invalid_input("linear leaf features must be finite");
            z[i + 1] = value;
        }
        for (std::size_t j = 0; j < m; ++j) {
            const double zw = z[j] * w;
            b[j] += zw * y;
            for (std::size_t k = 0; k < m; ++k) a[j * m + k] += zw * z[k];
        }
    }
    // The loop starts at 1, so the intercept is not penalized.
    for (std::size_t j = 1; j < m; ++j) a[j * m + j] += lambda_l2;

    std::vector<double> pivot_row(m);
    for (std::size_t c = 0; c < m; ++c) {
        std::size_t pivot = c;
        // Partial pivoting: the row with the largest magnitude in column c, among rows c onward,
        // becomes the pivot.
        double largest = std::fabs(a[c * m + c]);
        for (std::size_t r = c + 1; r < m; ++r) {
            const double magnitude = std::fabs(a[r * m + c]);
            if (magnitude >= largest) {  // the later row wins ties
                largest = magnitude;
                pivot = r;
            }
        }
        // The nudge goes to the row at position c before the exchange, whichever row pivots.
        if (largest < 1e-12) a[c * m + c] += 1e-9;
        if (pivot != c) {
            for (std::size_t k = 0; k < m; ++k) std::swap(a[c * m + k], a[pivot * m + k]);
            std::swap(b[c], b[pivot]);
        }
        const double diagonal = a[c * m + c];
        // A pivot still below 1e-15 after the exchange is reported as invalid input.
        if (std::fabs(diagonal) < 1e-15) throw_invalid_input("linear system is singular");
        // Only columns c onward are copied and updated, because entries left of c are already zero
        // in every row below the pivot.
        for (std::size_t t = 0; t < m - c; ++t) pivot_row[t] = a[c * m + c + t];
        for (std::size_t j = c + 1; j < m; ++j) {
            const double f = a[j * m + c] / diagonal;
            for (std::size_t t = 0; t < m - c; ++t) a[j * m + c + t] -= pivot_row[t] * f;
            b[j] -= f * b[c];
        }
    }
    std::vector<double> solution(m, 0.0);
    // Back substitution runs from r = m - 1 down to 0; the r-- > 0 form stops at 0 without
    // unsigned wrap-around.
    for (std::size_t r = m; r-- > 0;) {
        double sum = 0.0;
        for (std::size_t k = r + 1; k < m; ++k) sum += a[r * m + k] * solution[k];
        solution[r] = (b[r] - sum) / a[r * m + r];
    }
    LinearLeafModel model;
    // The coefficients keep the order of features.
    model.intercept = solution[0];
    model.coefficients.assign(solution.begin() + 1, solution.end());
    model.features = std::move(features);
    return model;
}

}  // namespace

LinearLeafModel LinearLeafModel::fit(std::span<const std::span<const double>> rows, std::span<const double> targets,
                                     std::span<const double> weights, double lambda_l2,
                                     std::vector<std::uint64_t> features) {
    // The three span sizes are passed separately, so mismatched lengths throw in fit_rows.
    return fit_rows(
        rows.size(), [&](std::size_t r) { return rows[r]; }, targets.size(), weights.size(),
        [&](std::size_t r) { return targets[r]; }, [&](std::size_t r) { return weights[r]; }, lambda_l2,
        std::move(features));
}

LinearLeafModel LinearLeafModel::fit(const FeatureMatrix& matrix, std::span<const std::uint64_t> node_rows,
                                     std::span<const double> targets, std::span<const double> weights,
                                     double lambda_l2, std::vector<std::uint64_t> features) {
    // node_rows index the full matrix, targets and weights; they are checked here because the
    // accessors below index without checks.
    for (std::uint64_t row : node_rows) {
        FL_ENSURE(row < matrix.rows() && row < targets.size() && row < weights.size(),
                  "linear leaf row index out of range");
    }
    // node_rows.size() is passed as all three counts, so the count check always passes; the
    // per-row bounds come from the loop above.
    return fit_rows(
        node_rows.size(), [&](std::size_t r) { return matrix.row(static_cast<std::size_t>(node_rows[r])); },
        node_rows.size(), node_rows.size(),
        [&](std::size_t r) { return targets[static_cast<std::size_t>(node_rows[r])]; },
        [&](std::size_t r) { return weights[static_cast<std::size_t>(node_rows[r])]; }, lambda_l2,
        std::move(features));
}

double LinearLeafModel::predict(std::span<const double> row) const {
    double value = intercept;
    // Only as many terms are summed as both coefficients and features hold.
    const std::size_t count = std::min(coefficients.size(), features.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t feature = features[i];
        if (feature >= row.size()) throw_invalid_input(fmt::format("feature index {} is out of bounds", feature));
        value += coefficients[i] * row[static_cast<std::size_t>(feature)];
    }
    return value;
}

double LinearLeafModel::leaf_value(std::span<const double> row) const noexcept {
    double value = intercept;
    const std::size_t count = std::min(coefficients.size(), features.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t feature = features[i];
        // An out-of-range feature makes the result the bare intercept, dropping any terms already
        // added, instead of throwing.
        if (feature >= row.size()) return intercept;
        value += coefficients[i] * row[static_cast<std::size_t>(feature)];
    }
    return value;
}

}  // namespace ferrolinde::core
