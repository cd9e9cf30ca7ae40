/*
 * Decides, once per fit, whether I - theta W is worked on densely or through SparseSpatialFilter,
 * and carries out the dense path itself. A null sparse_ marks the dense form. Each dense call
 * fills and LU-factors its own fresh n x n matrix, so calls share only the read-only weights and
 * can run in any order. The budget and byte estimates are the memory figures that bound how many
 * evaluations run at once.
 */
#include "spatial_econ/spatial_filter.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "spatial_econ/dense_lu.hpp"
#include "spatial_econ/kernels.hpp"
#include "spatial_econ/spatial_econ_error.hpp"

namespace ferrolinde::spatial_econ {

namespace {

// Unit columns solved at once when S is built from the dense factors.
constexpr std::size_t column_block = 32;

}  // namespace

// Halves the page count before multiplying, which drops an odd page; e.g. 4,000,001 pages of 4096
// bytes give 2,000,000 x 4096 = 8,192,000,000 bytes. If sysconf reports nothing usable, 2^31 bytes
// is used.
std::size_t memory_budget_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::size_t{1} << 31;
    return static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(page_size);
}

bool prefers_dense(const geo_core::SpatialWeights& weights) {
    const std::uint64_t n = weights.n_nodes();
    const std::uint64_t nnz = weights.nnz();
    // 4 nnz >= n^2, with products that overflow counting as large.
    if (nnz > std::numeric_limits<std::uint64_t>::max() / 4) return true;
    // An n beyond 32 bits has n^2 above 2^64, more than any 4 nnz that passed the line before, so
    // it is sparse; below that, n * n fits. E.g. n = 100 and nnz = 2500 give 10000 >= 10000, so
    // dense.
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    return 4 * nnz >= n * n;
}

void throw_dense_limit(std::size_t observations) {
    throw_invalid_argument(fmt::format("spatial maximum likelihood with {} observations exceeds the dense limit {}",
                                       observations, dense_observation_limit));
}

SpatialFilter::SpatialFilter(const geo_core::SpatialWeights& weights, FilterMethod method)
    : weights_(weights), n_(weights.n_nodes()) {
    const bool dense = method == FilterMethod::Dense || (method == FilterMethod::Automatic && prefers_dense(weights));
    if (dense) {
        // Checked at construction, so an oversized dense request fails before any n x n
        // allocation.
        if (n_ > dense_observation_limit) throw_dense_limit(n_);
    } else {
        sparse_ = std::make_unique<SparseSpatialFilter>(weights);
    }
}

std::size_t SpatialFilter::evaluation_bytes() const noexcept {
    if (sparse_) return sparse_->factorisation_bytes();
    return n_ * n_ * sizeof(double) + n_ * 64;
}

double SpatialFilter::log_abs_determinant(double theta) const {
    if (sparse_) return sparse_->log_abs_determinant(theta);
    std::vector<double> matrix(n_ * n_);
    fill_dense_spatial_filter(weights_, theta, matrix);
    double scale = 0.0;
    for (double value : matrix) scale = std::max(scale, std::abs(value));
    return DenseLu(std::move(matrix), n_, PivotTies::Later, pivot_tolerance(n_, scale)).log_abs_determinant();
}

EffectTerms SpatialFilter::effect_terms(double theta, std::vector<float>* single_rows) const {
    if (sparse_) return sparse_->effect_terms(theta);
    const std::size_t n = n_;
    std::vector<double> matrix(n * n);
    fill_dense_spatial_filter(weights_, theta, matrix);
    double largest = 0.0;
    for (double value : matrix) {
        if (!std::isnan(value)) largest = std::max(largest, std::abs(value));
    }
    const double epsilon = std::numeric_limits<double>::epsilon();
    // The tolerance is 64 n eps max(1, largest), with NaN entries left out of largest; e.g. n =
    // 100 and largest 1 give 6400 eps, about 1.4e-12.
    const double tolerance = 64.0 * static_cast<double>(std::max<std::size_t>(n, 1)) * epsilon * std::max(1.0, largest);
    const DenseLu lu(std::move(matrix), n, PivotTies::Later, tolerance);
    if (single_rows != nullptr) single_rows->assign(n * n, 0.0f);
    // Per column l of S: its diagonal entry, its sum and the terms w * S_jl of row l of W.
    std::vector<double> diagonal(n), column_sums(n), trace_terms(n);
    const auto& indptr = weights_.indptr();
    const auto& indices = weights_.indices();
    const auto& data = weights_.data();
    const std::size_t blocks = (n + column_block - 1) / column_block;
    // Each block writes only its own columns' slots, in the per-column arrays and in single_rows,
    // so blocks need no locks; the factor is used through a const reference.
    base::parallel_for(blocks, 1, [&](std::size_t first, std::size_t last) {
        std::vector<double> columns;
        for (std::size_t block = first; block < last; ++block) {
            base::check_interrupt();
            const std::size_t begin = block * column_block;
            const std::size_t count = std::min(column_block, n - begin);
            columns.assign(n * count, 0.0);
            // Each slot holds the unit vector e_l, so the solve leaves column l of S there.
            for (std::size_t offset = 0; offset < count; ++offset) columns[offset * n + begin + offset] = 1.0;
            lu.solve_columns_in_place(columns, count);
            for (std::size_t offset = 0; offset < count; ++offset) {
                const std::size_t l = begin + offset;
                const double* column = columns.data() + offset * n;
                diagonal[l] = column[l];
                double sum = -0.0;
                for (std::size_t row = 0; row < n; ++row) sum += column[row];
                column_sums[l] = sum;
                double trace = 0.0;
                // Weight times S at its column index and l, summed over the stored entries of row
                // l: the (l, l) entry of WS, so the total over l is tr WS = tr SW.
                for (std::uint64_t entry = indptr[l]; entry < indptr[l + 1]; ++entry) trace += data[entry] * column[indices[entry]];
                trace_terms[l] = trace;
                if (single_rows != nullptr) {
                    for (std::size_t row = 0; row < n; ++row) (*single_rows)[row * n + l] = static_cast<float>(column[row]);
                }
            }
        }
    });
    const std::vector<double> row_sums = weights_row_sums(weights_);
    EffectTerms terms{-0.0, -0.0, 0.0, -0.0};
    for (std::size_t l = 0; l < n; ++l) {
        terms.trace_s += diagonal[l];
        terms.sum_s += column_sums[l];
        terms.trace_sw += trace_terms[l];
        // The sum of SW is the sum over l of (column sum l of S) times (row sum l of W).
        terms.sum_sw += column_sums[l] * row_sums[l];
    }
    return terms;
}

}  // namespace ferrolinde::spatial_econ
