/*
 * Implements the shared kernels of the spatial regression code: checks on the CSR weights and the
 * design, the admissible bound of a spatial parameter, the dense filter I - theta W, dense linear
 * solves, least squares, spatial lags and affine products. Each kernel that can use the
 * accelerator compares a saturating size of its work with accelerated_minimum. It runs on the CPU
 * in double precision when the selection is the CPU or the work is small; otherwise it narrows its
 * inputs to float, calls the accelerator through on_accelerator and widens the result. Every
 * linear solve passes through solve_dense_system, which uses Gauss-Jordan for small systems and
 * the blocked LU for larger ones.
 */
#include "spatial_econ/kernels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "accelerator/operations.hpp"
#include "base/interrupt.hpp"
#include "base/number_text.hpp"
#include "spatial_econ/dense_lu.hpp"
#include "spatial_econ/spatial_regression_model.hpp"

namespace ferrolinde::spatial_econ {

namespace {

// Name used in every message of validate_regression_inputs.
constexpr std::string_view matrix_name = "X";

// Rows of the normal equations accumulated between two looks for a stop request.
constexpr std::size_t interrupt_rows = 4096;

// a * b, saturating at the largest value: products that overflow count as large work.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    // Dividing before multiplying detects overflow without computing it. For a = 2^33 and b =
    // 2^32, max / a is below b, so the result is the maximum rather than a wrapped value. A zero
    // factor skips the test and gives 0.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

bool on_cpu(const accelerator::BackendSelection& selection) { return selection.selected == "cpu"; }

const accelerator::BackendSelection& cpu_selection_cached() {
    // Resolved once on first use, and C++ runs this initialiser under a lock, so concurrent first
    // callers share one selection. If it throws, the static stays unset and the next call tries
    // again.
    static const accelerator::BackendSelection selection = [] {
        try {
            return accelerator::resolve_backend_selection("cpu");
        } catch (const accelerator::AcceleratorError&) {
            // A failure to resolve the CPU backend goes through FL_ENSURE, and the original
            // accelerator error is then rethrown.
            FL_ENSURE(false, "CPU backend is always available");
            throw;
        }
    }();
    return selection;
}

// The affine operation on the given selection when it is the CPU or the work is large enough,
// otherwise on the CPU selection: small work is not worth the transfer.
std::vector<double> affine(const Rows& rows, std::span<const double> coefficients,
                           const accelerator::BackendSelection& selection, double intercept) {
    const std::uint64_t work = saturating_product(rows.size(), coefficients.size());
    // given is true when the caller's selection is used as is. Only otherwise is the CPU selection
    // copied; the default-constructed value is never passed on.
    const bool given = on_cpu(selection) || work >= accelerated_minimum;
    const accelerator::BackendSelection cpu = given ? accelerator::BackendSelection{} : cpu_selection_cached();
    // Because the means are all zero and every row gets the same intercept, design_mean and
    // linear_predictor differ only in the intercept they pass.
    const std::vector<double> means(coefficients.size(), 0.0);
    const std::vector<double> intercepts(rows.size(), intercept);
    return on_accelerator([&] {
        return accelerator::dispatch_affine_scores(given ? selection : cpu, rows, means, coefficients, intercepts);
    });
}

// Gauss-Jordan elimination of a dense row-major n x n system in place.
std::vector<double> gauss_jordan(std::vector<double> a, std::vector<double> r, double tolerance) {
    const std::size_t n = r.size();
    // Iterator to the start of a row in the flat row-major storage.
    const auto row_of = [&](std::size_t row) { return a.begin() + static_cast<std::ptrdiff_t>(row * n); };
    for (std::size_t column = 0; column < n; ++column) {
        std::size_t pivot_row = column;
        double best = std::abs(a[column * n + column]);
        // Partial pivoting: the strict comparison keeps the earliest row among equal magnitudes.
        for (std::size_t row = column + 1; row < n; ++row) {
            const double magnitude = std::abs(a[row * n + column]);
            if (magnitude > best) {
                best = magnitude;
                pivot_row = row;
            }
        }
        // A pivot no larger than the tolerance means the remaining columns are numerically
        // dependent. Example: for [[0,1],[2,0]] with r = [3,4], column 0 picks row 1 because |2| >
        // |0|. It swaps the rows, scales to [1,0] with r = [2,3], and column 1 needs no work,
        // giving x = [2,3].
        if (tolerance >= best) throw SpatialEconError::singular_system();
        // Whole rows are swapped together with their right-hand sides, so the system keeps the
        // same solution.
        if (pivot_row != column) std::swap_ranges(row_of(column), row_of(column + 1), row_of(pivot_row));
        std::swap(r[column], r[pivot_row]);
        double* pivot_values = &a[column * n];
        const double pivot = pivot_values[column];
        // Entries left of the pivot are already zero in this row, so scaling starts at the pivot
        // column; afterwards the pivot is 1.
        for (std::size_t other = column; other < n; ++other) pivot_values[other] /= pivot;
        r[column] /= pivot;
        // Rows above the pivot are cleared as well as those below. After the last column the
        // matrix is the identity and r holds the solution, with no back substitution.
        for (std::size_t row = 0; row < n; ++row) {
            if (row == column) continue;
            double* values = &a[row * n];
            const double factor = values[column];
            // Rows that already have a zero in this column are left untouched.
            if (factor == 0.0) continue;
            for (std::size_t other = column; other < n; ++other) values[other] -= factor * pivot_values[other];
            r[row] -= factor * r[column];
        }
    }
    return r;
}

[[noreturn]] void throw_not_square() { throw_invalid_argument("linear system must be a finite non-empty square matrix"); }

}  // namespace

void validate_regression_weights(const geo_core::SpatialWeights& weights) {
    const std::uint64_t n = weights.n_nodes();
    const auto& indptr = weights.indptr();
    const auto& indices = weights.indices();
    const auto& data = weights.data();
    // Structure is checked first: there must be n + 1 non-decreasing offsets from 0 up to the
    // lengths of indices and data, so each row's entry range below lies inside both arrays.
    bool valid = n > 0 && indptr.size() == n + 1 && indptr.front() == 0 && indptr.back() == indices.size() &&
                 indptr.back() == data.size();
    for (std::size_t row = 1; valid && row < indptr.size(); ++row) valid = indptr[row] >= indptr[row - 1];
    if (!valid) throw_invalid_argument("spatial weights must be a valid square CSR matrix");
    for (std::uint64_t row = 0; row < n; ++row) {
        for (std::uint64_t entry = indptr[row]; entry < indptr[row + 1]; ++entry) {
            const double value = data[entry];
            // Columns must lie in [0, n); NaN and infinities fail isfinite, and negative weights
            // are rejected.
            if (indices[entry] >= n || !std::isfinite(value) || value < 0.0) {
                throw_invalid_argument("spatial weights must have valid columns and non-negative finite values");
            }
            // Only non-zero diagonal entries fail; an explicitly stored 0.0 on the diagonal is
            // accepted.
            if (indices[entry] == row && value != 0.0) {
                throw_invalid_argument("spatial econometric weights must have a zero diagonal");
            }
        }
    }
}

void validate_regression_inputs(const Rows& x, std::size_t rows, std::size_t expected) {
    // The count is compared before emptiness, so a zero count against a non-zero expected size
    // reports the mismatch rather than an empty X.
    if (rows != expected) throw_invalid_argument(fmt::format("{} row count must match spatial weights", matrix_name));
    if (rows == 0 || x.empty()) throw_invalid_argument(fmt::format("{} must contain at least one row", matrix_name));
    // The first row fixes the width that every other row must match.
    const std::size_t width = x.front().size();
    if (width == 0) throw_invalid_argument(fmt::format("{} must contain at least one feature", matrix_name));
    for (const auto& row : x) {
        if (row.size() != width) throw_invalid_argument(fmt::format("{} must be rectangular", matrix_name));
        for (double value : row) {
            if (!std::isfinite(value)) throw_invalid_argument(fmt::format("{} must contain only finite values", matrix_name));
        }
    }
}

Rows with_intercept_column(const Rows& rows) {
    Rows out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        std::vector<double> extended;
        extended.reserve(row.size() + 1);
        // The constant comes first, so the intercept is coefficient 0; [2, 3] becomes [1, 2, 3].
        extended.push_back(1.0);
        extended.insert(extended.end(), row.begin(), row.end());
        out.push_back(std::move(extended));
    }
    return out;
}

void append_column(Rows& rows, std::span<const double> values) {
    // Values or rows beyond the shorter length are ignored, and rows past it keep their old width.
    const std::size_t count = std::min(rows.size(), values.size());
    for (std::size_t row = 0; row < count; ++row) rows[row].push_back(values[row]);
}

std::vector<double> weights_row_sums(const geo_core::SpatialWeights& weights) {
    const auto& indptr = weights.indptr();
    const auto& data = weights.data();
    std::vector<double> sums(weights.n_nodes(), 0.0);
    for (std::uint64_t row = 0; row < weights.n_nodes(); ++row) {
        double sum = 0.0;
        // Sums run in stored order over each row's CSR range; rows with no entries give 0.
        for (std::uint64_t entry = indptr[row]; entry < indptr[row + 1]; ++entry) sum += data[entry];
        sums[row] = sum;
    }
    return sums;
}

double require_positive_spatial_weight(const geo_core::SpatialWeights& weights) {
    double largest = 0.0;
    // The largest row sum starts at 0, so a W with no entries leaves it at 0 and the check below
    // throws.
    for (double sum : weights_row_sums(weights)) {
        if (sum > largest) largest = sum;
    }
    // The negated form also rejects an infinite largest sum. Example: row sums 0.5 and 2 give
    // largest 2 and bound 0.5, and a row-standardised W gives bound 1.
    if (!(std::isfinite(largest) && largest > 0.0)) {
        throw_invalid_argument("a spatial dependence model requires at least one positive spatial weight");
    }
    return 1.0 / largest;
}

void check_admissible_parameter(std::string_view name, double value, double bound) {
    // The interval is open, so a value whose magnitude equals the bound is rejected; NaN fails
    // isfinite before the comparison.
    if (!std::isfinite(value) || !(std::abs(value) < bound)) {
        const std::string bound_text = base::number_text(bound);
        throw_invalid_argument(fmt::format("{}={} is outside the admissible interval (-{}, {})", name,
                                           base::number_text(value), bound_text, bound_text));
    }
}

void fill_dense_spatial_filter(const geo_core::SpatialWeights& weights, double theta, std::span<double> out) {
    const std::uint64_t n = weights.n_nodes();
    const auto& indptr = weights.indptr();
    const auto& indices = weights.indices();
    const auto& data = weights.data();
    // out must hold n * n values. It is cleared first because entries are subtracted rather than
    // assigned.
    std::fill(out.begin(), out.end(), 0.0);
    for (std::uint64_t row = 0; row < n; ++row) {
        double* values = out.data() + row * n;
        values[row] = 1.0;
        for (std::uint64_t entry = indptr[row]; entry < indptr[row + 1]; ++entry) {
            // Each stored weight subtracts theta * w from its column, so repeated columns
            // accumulate. Example: row 0 with weight 0.5 at column 1 and theta 0.4 gives 1 at
            // [0,0] and -0.2 at [0,1].
            values[indices[entry]] -= theta * data[entry];
        }
    }
}

std::vector<double> dense_spatial_filter(const geo_core::SpatialWeights& weights, double theta) {
    // The bound is derived before theta is checked, so a W without positive weight fails before
    // any parameter message.
    const double bound = require_positive_spatial_weight(weights);
    check_admissible_parameter("spatial parameter", theta, bound);
    const std::uint64_t n = weights.n_nodes();
    // The whole n x n matrix is allocated at once, its size computed in 64 bits.
    std::vector<double> out(n * n);
    fill_dense_spatial_filter(weights, theta, out);
    return out;
}

std::vector<double> solve_linear_system(Rows a, std::vector<double> r) {
    const std::size_t n = r.size();
    // Non-square, empty and non-finite input all report the same message.
    if (n == 0 || a.size() != n) throw_not_square();
    std::vector<double> flat;
    flat.reserve(n * n);
    for (auto& row : a) {
        if (row.size() != n) throw_not_square();
        flat.insert(flat.end(), row.begin(), row.end());
        // Each nested row is released once copied, so memory holds the flat copy plus only the
        // rows not yet moved.
        row = {};
    }
    return solve_dense_system(std::move(flat), n, std::move(r));
}

std::vector<double> solve_dense_system(std::vector<double> a, std::size_t n, std::vector<double> r) {
    if (n == 0 || r.size() != n || a.size() != n * n) throw_not_square();
    double scale = 0.0;
    for (double value : a) {
        if (!std::isfinite(value)) throw_not_square();
        // The largest entry magnitude scales the pivot tolerance, so the singularity test is
        // relative to the size of A.
        scale = std::max(scale, std::abs(value));
    }
    for (double value : r) {
        if (!std::isfinite(value)) throw_not_square();
    }
    const double tolerance = pivot_tolerance(n, scale);
    // Systems no wider than one LU panel use the unblocked Gauss-Jordan routine. Both paths keep
    // the earlier row on pivot ties and use the same tolerance.
    if (n <= DenseLu::panel_width) return gauss_jordan(std::move(a), std::move(r), tolerance);
    DenseLu lu(std::move(a), n, PivotTies::Earlier, tolerance);
    lu.solve_in_place(r);
    return r;
}

std::vector<double> normal_equations_least_squares(const Rows& x, std::span<const double> y) {
    // The width comes from the first row. An empty X gives p = 0, which solve_linear_system
    // rejects.
    const std::size_t p = x.empty() ? 0 : x.front().size();
    Rows cross(p, std::vector<double>(p, 0.0));
    std::vector<double> moment(p, 0.0);
    // Only the first min(rows of X, length of y) observations enter the sums.
    const std::size_t count = std::min(x.size(), y.size());
    for (std::size_t row = 0; row < count; ++row) {
        // Checks for a stop request at row 0 and every 4096 rows after it.
        if (row % interrupt_rows == 0) base::check_interrupt();
        const auto& values = x[row];
        for (std::size_t j = 0; j < p; ++j) {
            moment[j] += values[j] * y[row];
            // Accumulates X^T y and the full p x p X^T X, filling both halves of the symmetric
            // matrix.
            for (std::size_t k = 0; k < p; ++k) cross[j][k] += values[j] * values[k];
        }
    }
    return solve_linear_system(std::move(cross), std::move(moment));
}

std::vector<double> solve_least_squares(const Rows& x, std::span<const double> y,
                                        const accelerator::BackendSelection& selection) {
    const std::size_t n = x.size();
    const std::size_t p = x.empty() ? 0 : x.front().size();
    // Work is n * p * p, saturating. Example: n = 1000 and p = 4 give 16000, below 16384, so the
    // normal equations run on the CPU in double precision.
    if (on_cpu(selection) || saturating_product(saturating_product(n, p), p) < accelerated_minimum) {
        return normal_equations_least_squares(x, y);
    }
    // On the accelerated path X is narrowed to float twice, once column by column and once
    // row-major; y must hold at least n values here.
    std::vector<std::vector<float>> columns(p, std::vector<float>(n));
    std::vector<float> row_major(n * p);
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t column = 0; column < p; ++column) {
            const auto value = static_cast<float>(x[row][column]);
            columns[column][row] = value;
            row_major[row * p + column] = value;
        }
    }
    std::vector<float> response(n);
    for (std::size_t row = 0; row < n; ++row) response[row] = static_cast<float>(y[row]);
    const std::vector<float> zeros(p, 0.0f);
    const std::vector<float> zero(1, 0.0f);
    // The two results are read as a p x p matrix and a p x 1 column; zeros and zero are the
    // all-zero third inputs of each call.
    const auto cross = on_accelerator([&] { return accelerator::dispatch_dense_layer(selection, columns, row_major, zeros); });
    const auto moment = on_accelerator([&] { return accelerator::dispatch_dense_layer(selection, columns, response, zero); });
    Rows system(p, std::vector<double>(p));
    std::vector<double> rhs(p);
    for (std::size_t j = 0; j < p; ++j) {
        // Only the cross products come from float. They are widened, and the p x p system is
        // solved in double on the CPU.
        for (std::size_t k = 0; k < p; ++k) system[j][k] = static_cast<double>(cross[j][k]);
        rhs[j] = static_cast<double>(moment[j][0]);
    }
    return solve_linear_system(std::move(system), std::move(rhs));
}

std::vector<double> spatial_lag(const geo_core::SpatialWeights& weights, std::span<const double> v,
                                const accelerator::BackendSelection& selection) {
    if (v.size() != weights.n_nodes()) throw_invalid_argument("vector length must match spatial weights columns");
    // The CPU path runs when it is selected or when W has fewer than 16384 stored entries.
    if (on_cpu(selection) || weights.nnz() < accelerated_minimum) {
        const auto& indptr = weights.indptr();
        const auto& indices = weights.indices();
        const auto& data = weights.data();
        std::vector<double> out(weights.n_nodes(), 0.0);
        for (std::uint64_t row = 0; row < weights.n_nodes(); ++row) {
            double sum = 0.0;
            // Each row sums its stored weights times the matching entries of v, in stored order.
            for (std::uint64_t entry = indptr[row]; entry < indptr[row + 1]; ++entry) sum += data[entry] * v[indices[entry]];
            out[row] = sum;
        }
        return out;
    }
    return accelerated_spatial_lag(csr_to_single_precision(weights), v, selection);
}

Rows spatial_lag_matrix(const geo_core::SpatialWeights& weights, const Rows& x,
                        const accelerator::BackendSelection& selection) {
    // The rows of X must equal the node count, and X must be non-empty, rectangular and finite
    // before any work starts.
    validate_regression_inputs(x, x.size(), weights.n_nodes());
    const std::size_t n = x.size();
    const std::size_t p = x.front().size();
    const auto& indptr = weights.indptr();
    const auto& indices = weights.indices();
    const auto& data = weights.data();
    // Work here is p * nnz, because each stored weight adds one scaled source row of p values.
    if (on_cpu(selection) || saturating_product(p, weights.nnz()) < accelerated_minimum) {
        Rows out(n, std::vector<double>(p, 0.0));
        for (std::size_t row = 0; row < n; ++row) {
            auto& target = out[row];
            for (std::uint64_t entry = indptr[row]; entry < indptr[row + 1]; ++entry) {
                const double weight = data[entry];
                const auto& source = x[indices[entry]];
                // Row i of W X adds w_ij times row j of X for each stored entry of row i.
                for (std::size_t column = 0; column < p; ++column) target[column] += weight * source[column];
            }
        }
        return out;
    }
    const SinglePrecisionCsr single = csr_to_single_precision(weights);
    // X is flattened row-major to float, and the accelerator result is read back in the same n x p
    // layout.
    std::vector<float> values(n * p);
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t column = 0; column < p; ++column) values[row * p + column] = static_cast<float>(x[row][column]);
    }
    const auto lagged = on_accelerator([&] {
        return accelerator::dispatch_csr_diffusion(selection, single.indptr, single.indices, single.data, p, values);
    });
    Rows out(n, std::vector<double>(p));
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t column = 0; column < p; ++column) out[row][column] = static_cast<double>(lagged[row * p + column]);
    }
    return out;
}

std::vector<double> design_mean(const Rows& design, std::span<const double> coefficients,
                                const accelerator::BackendSelection& selection) {
    return affine(design, coefficients, selection, 0.0);
}

std::vector<double> linear_predictor(std::span<const double> coefficients, const Rows& x,
                                     const accelerator::BackendSelection& selection, double intercept) {
    return affine(x, coefficients, selection, intercept);
}

SinglePrecisionCsr csr_to_single_precision(const geo_core::SpatialWeights& weights) {
    // Offsets and column indices above 2^32 - 1 throw; weights are narrowed to float, which cannot
    // fail.
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    SinglePrecisionCsr out;
    out.indptr.reserve(weights.indptr().size());
    for (std::uint64_t offset : weights.indptr()) {
        if (offset > limit) throw_invalid_argument("CSR indptr exceeds u32 range");
        out.indptr.push_back(static_cast<std::uint32_t>(offset));
    }
    out.indices.reserve(weights.nnz());
    for (std::uint64_t index : weights.indices()) {
        if (index > limit) throw_invalid_argument("CSR index exceeds u32 range");
        out.indices.push_back(static_cast<std::uint32_t>(index));
    }
    out.data.reserve(weights.nnz());
    for (double value : weights.data()) out.data.push_back(static_cast<float>(value));
    return out;
}

std::vector<double> accelerated_spatial_lag(const SinglePrecisionCsr& weights, std::span<const double> v,
                                            const accelerator::BackendSelection& selection) {
    std::vector<float> values(v.size());
    // v is narrowed to float and passed as a single column.
    for (std::size_t index = 0; index < v.size(); ++index) values[index] = static_cast<float>(v[index]);
    const auto lagged = on_accelerator([&] {
        return accelerator::dispatch_csr_diffusion(selection, weights.indptr, weights.indices, weights.data, 1, values);
    });
    return std::vector<double>(lagged.begin(), lagged.end());
}

// Returns a copy of the cached CPU selection.
accelerator::BackendSelection cpu_backend_selection() { return cpu_selection_cached(); }

}  // namespace ferrolinde::spatial_econ
