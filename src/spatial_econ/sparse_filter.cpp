#include "spatial_econ/sparse_filter.hpp"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "spatial_econ/spatial_econ_error.hpp"

namespace ferrolinde::spatial_econ {

namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Permutation = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int>;
using Ldlt = Eigen::SimplicialLDLT<SparseMatrix, Eigen::Upper, Eigen::NaturalOrdering<int>>;
using Lu = Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>>;

// Unit columns solved at once by the LU form of the effects.
constexpr std::size_t effect_block = 64;

// Columns of the selected inversion between two looks for a stop request.
constexpr int inversion_columns = 256;

// W with its entries summed per (row, column), zeros dropped and columns ascending.
struct CanonicalRows {
    std::vector<std::size_t> indptr;
    std::vector<std::size_t> indices;
    std::vector<double> data;
};

CanonicalRows canonical_rows(const geo_core::SpatialWeights& weights) {
    const std::size_t n = weights.n_nodes();
    CanonicalRows out;
    out.indptr.assign(n + 1, 0);
    std::vector<std::pair<std::size_t, double>> row_entries;
    for (std::size_t row = 0; row < n; ++row) {
        row_entries.clear();
        for (std::uint64_t entry = weights.indptr()[row]; entry < weights.indptr()[row + 1]; ++entry) {
            row_entries.emplace_back(weights.indices()[entry], weights.data()[entry]);
        }
        std::stable_sort(row_entries.begin(), row_entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t at = 0; at < row_entries.size();) {
            const std::size_t column = row_entries[at].first;
            double sum = 0.0;
            for (; at < row_entries.size() && row_entries[at].first == column; ++at) sum += row_entries[at].second;
            if (sum != 0.0) {
                out.indices.push_back(column);
                out.data.push_back(sum);
            }
        }
        out.indptr[row + 1] = out.indices.size();
    }
    return out;
}

// The stored value at (row, column), or nullopt.
const double* find_entry(const CanonicalRows& rows, std::size_t row, std::size_t column) {
    const auto begin = rows.indices.begin() + static_cast<std::ptrdiff_t>(rows.indptr[row]);
    const auto end = rows.indices.begin() + static_cast<std::ptrdiff_t>(rows.indptr[row + 1]);
    const auto found = std::lower_bound(begin, end, column);
    if (found == end || *found != column) return nullptr;
    return &rows.data[static_cast<std::size_t>(found - rows.indices.begin())];
}

// A positive d with d_i w_ij = d_j w_ji for every stored pair, when one exists. It is built along a
// breadth-first tree of each connected part (d = 1 at its first node) and then checked on every
// pair; the tolerance covers the rounding that accumulates along the tree (a few units in the last
// place per step), so weights that are symmetric up to their own rounding pass and others do not.
std::optional<std::vector<double>> symmetrising_scale(const CanonicalRows& rows) {
    const std::size_t n = rows.indptr.size() - 1;
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t entry = rows.indptr[row]; entry < rows.indptr[row + 1]; ++entry) {
            if (find_entry(rows, rows.indices[entry], row) == nullptr) return std::nullopt;
        }
    }
    std::vector<double> scale(n, 0.0);
    std::vector<std::size_t> depth(n, 0);
    std::vector<bool> seen(n, false);
    std::deque<std::size_t> queue;
    for (std::size_t start = 0; start < n; ++start) {
        if (seen[start]) continue;
        seen[start] = true;
        scale[start] = 1.0;
        queue.push_back(start);
        while (!queue.empty()) {
            const std::size_t node = queue.front();
            queue.pop_front();
            for (std::size_t entry = rows.indptr[node]; entry < rows.indptr[node + 1]; ++entry) {
                const std::size_t other = rows.indices[entry];
                if (seen[other]) continue;
                seen[other] = true;
                scale[other] = scale[node] * rows.data[entry] / *find_entry(rows, other, node);
                depth[other] = depth[node] + 1;
                queue.push_back(other);
            }
        }
    }
    const double epsilon = std::numeric_limits<double>::epsilon();
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t entry = rows.indptr[row]; entry < rows.indptr[row + 1]; ++entry) {
            const std::size_t column = rows.indices[entry];
            const double forward = scale[row] * rows.data[entry];
            const double backward = scale[column] * *find_entry(rows, column, row);
            const double tolerance = (4.0 * static_cast<double>(depth[row] + depth[column]) + 8.0) * epsilon;
            if (!(std::abs(forward - backward) <= tolerance * std::max(forward, backward))) return std::nullopt;
        }
    }
    return scale;
}

// Entry (row, column) of the strictly lower factor L (column-major, rows ascending per column),
// given as its position in the value array; the pattern of a Cholesky-type factor is closed under
// the look-ups the selected inversion makes, so the entry exists.
std::size_t lower_position(const SparseMatrix& lower, int row, int column) {
    const int* indices = lower.innerIndexPtr();
    const int* begin = indices + lower.outerIndexPtr()[column];
    const int* end = indices + lower.outerIndexPtr()[column + 1];
    const int* found = std::lower_bound(begin, end, row);
    FL_ENSURE(found != end && *found == row, "selected inversion met an entry outside the factor's pattern");
    return static_cast<std::size_t>(found - indices);
}

}  // namespace

struct SparseSpatialFilter::Analysis {
    std::size_t n = 0;
    CanonicalRows rows;
    std::vector<double> row_sums;  // of the canonical rows

    // Symmetric form: P M P' in upper column-major storage with the diagonal, and per stored value
    // m (0 on the diagonal) and whether it is the diagonal.
    std::optional<std::vector<double>> scale;  // sqrt(d)
    Permutation permutation;
    SparseMatrix symmetric;
    std::vector<double> symmetric_values;
    std::vector<bool> symmetric_diagonal;

    // LU form: the pattern of I - theta W in column-major storage, with w per value (0 on the
    // diagonal) and whether it is the diagonal.
    SparseMatrix general;
    std::vector<double> general_values;
    std::vector<bool> general_diagonal;

    std::size_t factor_entries = 0;

    SparseMatrix matrix_for(double theta) const {
        const bool symmetric_form = scale.has_value();
        SparseMatrix out = symmetric_form ? symmetric : general;
        const auto& values = symmetric_form ? symmetric_values : general_values;
        const auto& diagonal = symmetric_form ? symmetric_diagonal : general_diagonal;
        double* target = out.valuePtr();
        for (std::size_t entry = 0; entry < values.size(); ++entry) {
            target[entry] = diagonal[entry] ? 1.0 : -theta * values[entry];
        }
        return out;
    }
};

SparseSpatialFilter::SparseSpatialFilter(const geo_core::SpatialWeights& weights) {
    auto analysis = std::make_unique<Analysis>();
    const std::size_t n = weights.n_nodes();
    FL_ENSURE(n <= static_cast<std::size_t>(std::numeric_limits<int>::max()), "too many nodes for a sparse factorisation");
    analysis->n = n;
    analysis->rows = canonical_rows(weights);
    const CanonicalRows& rows = analysis->rows;
    analysis->row_sums.assign(n, 0.0);
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t entry = rows.indptr[row]; entry < rows.indptr[row + 1]; ++entry) {
            analysis->row_sums[row] += rows.data[entry];
        }
    }
    if (auto scale = symmetrising_scale(rows)) {
        for (double& value : *scale) value = std::sqrt(value);
        analysis->scale = std::move(scale);
        // M with m_ij = sqrt(w_ij w_ji): symmetric bit for bit, as the product commutes.
        std::vector<Eigen::Triplet<double, int>> triplets;
        triplets.reserve(rows.indices.size() + n);
        for (std::size_t row = 0; row < n; ++row) {
            triplets.emplace_back(static_cast<int>(row), static_cast<int>(row), 0.0);
            for (std::size_t entry = rows.indptr[row]; entry < rows.indptr[row + 1]; ++entry) {
                const std::size_t column = rows.indices[entry];
                const double m = std::sqrt(rows.data[entry] * *find_entry(rows, column, row));
                triplets.emplace_back(static_cast<int>(row), static_cast<int>(column), m);
            }
        }
        SparseMatrix full(static_cast<int>(n), static_cast<int>(n));
        full.setFromTriplets(triplets.begin(), triplets.end());
        // Mark the diagonal apart from the values: a stored 1 keeps its position whatever theta is.
        Eigen::AMDOrdering<int> ordering;
        Permutation inverse;
        ordering(full, inverse);
        analysis->permutation = inverse.inverse();
        SparseMatrix twisted(static_cast<int>(n), static_cast<int>(n));
        twisted.selfadjointView<Eigen::Upper>() = full.selfadjointView<Eigen::Upper>().twistedBy(analysis->permutation);
        twisted.makeCompressed();
        analysis->symmetric = twisted;
        analysis->symmetric_values.assign(twisted.valuePtr(), twisted.valuePtr() + twisted.nonZeros());
        analysis->symmetric_diagonal.assign(static_cast<std::size_t>(twisted.nonZeros()), false);
        for (int column = 0; column < twisted.outerSize(); ++column) {
            for (int entry = twisted.outerIndexPtr()[column]; entry < twisted.outerIndexPtr()[column + 1]; ++entry) {
                if (twisted.innerIndexPtr()[entry] == column) analysis->symmetric_diagonal[static_cast<std::size_t>(entry)] = true;
            }
        }
        Ldlt symbolic;
        symbolic.analyzePattern(twisted);
        analysis->factor_entries = static_cast<std::size_t>(symbolic.matrixL().nestedExpression().nonZeros()) + n;
    } else {
        std::vector<Eigen::Triplet<double, int>> triplets;
        triplets.reserve(rows.indices.size() + n);
        for (std::size_t row = 0; row < n; ++row) {
            triplets.emplace_back(static_cast<int>(row), static_cast<int>(row), 0.0);
            for (std::size_t entry = rows.indptr[row]; entry < rows.indptr[row + 1]; ++entry) {
                triplets.emplace_back(static_cast<int>(row), static_cast<int>(rows.indices[entry]), rows.data[entry]);
            }
        }
        SparseMatrix general(static_cast<int>(n), static_cast<int>(n));
        general.setFromTriplets(triplets.begin(), triplets.end());
        general.makeCompressed();
        analysis->general = general;
        analysis->general_values.assign(general.valuePtr(), general.valuePtr() + general.nonZeros());
        analysis->general_diagonal.assign(static_cast<std::size_t>(general.nonZeros()), false);
        for (int column = 0; column < general.outerSize(); ++column) {
            for (int entry = general.outerIndexPtr()[column]; entry < general.outerIndexPtr()[column + 1]; ++entry) {
                if (general.innerIndexPtr()[entry] == column) analysis->general_diagonal[static_cast<std::size_t>(entry)] = true;
            }
        }
        // The LU's fill is not known before factoring; a generous multiple of the pattern.
        analysis->factor_entries = 8 * static_cast<std::size_t>(general.nonZeros());
    }
    analysis_ = std::move(analysis);
}

SparseSpatialFilter::~SparseSpatialFilter() = default;

std::size_t SparseSpatialFilter::size() const noexcept { return analysis_->n; }

bool SparseSpatialFilter::symmetric_form() const noexcept { return analysis_->scale.has_value(); }

std::size_t SparseSpatialFilter::factorisation_bytes() const noexcept {
    return analysis_->factor_entries * (sizeof(double) + sizeof(int)) * 2 + analysis_->n * 64;
}

namespace {

void factor_ldlt(Ldlt& ldlt, const SparseMatrix& matrix) {
    ldlt.analyzePattern(matrix);
    ldlt.factorize(matrix);
    if (ldlt.info() != Eigen::Success) throw SpatialEconError::singular_system();
}

void factor_lu(Lu& lu, const SparseMatrix& matrix) {
    lu.analyzePattern(matrix);
    lu.factorize(matrix);
    if (lu.info() != Eigen::Success) throw SpatialEconError::singular_system();
}

// x = D^-1/2 (I - theta M)^-1 D^1/2 b through the permuted L D L' factor.
std::vector<double> symmetric_solve(const Ldlt& ldlt, const Permutation& permutation, const std::vector<double>& scale,
                                    std::span<const double> b) {
    const auto n = static_cast<Eigen::Index>(b.size());
    Eigen::VectorXd scaled(n);
    for (Eigen::Index index = 0; index < n; ++index) scaled[index] = scale[static_cast<std::size_t>(index)] * b[static_cast<std::size_t>(index)];
    const Eigen::VectorXd permuted = permutation * scaled;
    const Eigen::VectorXd solved = ldlt.solve(permuted);
    const Eigen::VectorXd back = permutation.inverse() * solved;
    std::vector<double> out(b.size());
    for (Eigen::Index index = 0; index < n; ++index) out[static_cast<std::size_t>(index)] = back[index] / scale[static_cast<std::size_t>(index)];
    return out;
}

}  // namespace

double SparseSpatialFilter::log_abs_determinant(double theta) const {
    const SparseMatrix matrix = analysis_->matrix_for(theta);
    double log_det = 0.0;
    if (symmetric_form()) {
        Ldlt ldlt;
        factor_ldlt(ldlt, matrix);
        const auto& diagonal = ldlt.vectorD();
        for (Eigen::Index index = 0; index < diagonal.size(); ++index) log_det += std::log(std::abs(diagonal[index]));
    } else {
        Lu lu;
        factor_lu(lu, matrix);
        log_det = lu.logAbsDeterminant();
    }
    return log_det;
}

std::vector<double> SparseSpatialFilter::solve(double theta, std::span<const double> b) const {
    const SparseMatrix matrix = analysis_->matrix_for(theta);
    if (symmetric_form()) {
        Ldlt ldlt;
        factor_ldlt(ldlt, matrix);
        return symmetric_solve(ldlt, analysis_->permutation, *analysis_->scale, b);
    }
    Lu lu;
    factor_lu(lu, matrix);
    const Eigen::Map<const Eigen::VectorXd> rhs(b.data(), static_cast<Eigen::Index>(b.size()));
    const Eigen::VectorXd solved = lu.solve(rhs);
    return std::vector<double>(solved.data(), solved.data() + solved.size());
}

EffectTerms SparseSpatialFilter::effect_terms(double theta) const {
    const Analysis& analysis = *analysis_;
    const std::size_t n = analysis.n;
    const SparseMatrix matrix = analysis.matrix_for(theta);
    const std::vector<double> ones(n, 1.0);
    EffectTerms terms;
    if (symmetric_form()) {
        Ldlt ldlt;
        factor_ldlt(ldlt, matrix);
        // Selected inversion (Takahashi's recurrence): Z = (P (I - theta M) P')^-1 on the pattern of
        // L, from the last column backwards. Z_ij for i, j in the pattern of column j of L uses only
        // entries of later columns, all inside the pattern.
        const SparseMatrix& lower = ldlt.matrixL().nestedExpression();
        const auto& diagonal = ldlt.vectorD();
        const int* starts = lower.outerIndexPtr();
        const int* row_index = lower.innerIndexPtr();
        const double* factor = lower.valuePtr();
        std::vector<double> inverse_lower(static_cast<std::size_t>(lower.nonZeros()), 0.0);
        std::vector<double> inverse_diagonal(n, 0.0);
        std::vector<double> accumulated;
        for (int column = static_cast<int>(n) - 1; column >= 0; --column) {
            if (column % inversion_columns == 0) base::check_interrupt();
            const int begin = starts[column];
            const int end = starts[column + 1];
            accumulated.assign(static_cast<std::size_t>(end - begin), 0.0);
            for (int b = begin; b < end; ++b) {
                const int k = row_index[b];
                const double l_kj = factor[b];
                accumulated[static_cast<std::size_t>(b - begin)] += l_kj * inverse_diagonal[static_cast<std::size_t>(k)];
                for (int a = b + 1; a < end; ++a) {
                    const int i = row_index[a];
                    const double z_ik = inverse_lower[lower_position(lower, i, k)];
                    accumulated[static_cast<std::size_t>(a - begin)] += l_kj * z_ik;
                    accumulated[static_cast<std::size_t>(b - begin)] += factor[a] * z_ik;
                }
            }
            double diagonal_sum = 0.0;
            for (int a = begin; a < end; ++a) {
                inverse_lower[static_cast<std::size_t>(a)] = -accumulated[static_cast<std::size_t>(a - begin)];
                diagonal_sum += factor[a] * inverse_lower[static_cast<std::size_t>(a)];
            }
            inverse_diagonal[static_cast<std::size_t>(column)] = 1.0 / diagonal[column] - diagonal_sum;
        }
        for (double value : inverse_diagonal) terms.trace_s += value;
        // tr SW = sum over stored pairs of m_ab z_ba: S = D^-1/2 Z D^1/2 and W = D^-1/2 M D^1/2
        // make the scales cancel. Each upper entry (a < b) stands for both (a, b) and (b, a).
        const SparseMatrix& pattern = analysis.symmetric;
        for (int column = 0; column < pattern.outerSize(); ++column) {
            for (int entry = pattern.outerIndexPtr()[column]; entry < pattern.outerIndexPtr()[column + 1]; ++entry) {
                const int row = pattern.innerIndexPtr()[entry];
                if (row == column) continue;
                const double m = analysis.symmetric_values[static_cast<std::size_t>(entry)];
                terms.trace_sw += 2.0 * m * inverse_lower[lower_position(lower, column, row)];
            }
        }
        for (double value : symmetric_solve(ldlt, analysis.permutation, *analysis.scale, ones)) terms.sum_s += value;
        for (double value : symmetric_solve(ldlt, analysis.permutation, *analysis.scale, analysis.row_sums)) {
            terms.sum_sw += value;
        }
        return terms;
    }
    Lu lu;
    factor_lu(lu, matrix);
    // S column by column, in blocks of unit columns solved together; each block's terms are
    // combined in block order.
    const std::size_t blocks = (n + effect_block - 1) / effect_block;
    std::vector<EffectTerms> partial(blocks);
    base::parallel_for(blocks, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t block = first; block < last; ++block) {
            base::check_interrupt();
            const std::size_t begin = block * effect_block;
            const std::size_t count = std::min(effect_block, n - begin);
            Eigen::MatrixXd units = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(count));
            for (std::size_t offset = 0; offset < count; ++offset) {
                units(static_cast<Eigen::Index>(begin + offset), static_cast<Eigen::Index>(offset)) = 1.0;
            }
            const Eigen::MatrixXd columns = lu.solve(units);
            EffectTerms& out = partial[block];
            for (std::size_t offset = 0; offset < count; ++offset) {
                const std::size_t l = begin + offset;
                const auto column = columns.col(static_cast<Eigen::Index>(offset));
                out.trace_s += column[static_cast<Eigen::Index>(l)];
                double column_sum = 0.0;
                for (Eigen::Index row = 0; row < column.size(); ++row) column_sum += column[row];
                out.sum_s += column_sum;
                out.sum_sw += column_sum * analysis.row_sums[l];
                for (std::size_t entry = analysis.rows.indptr[l]; entry < analysis.rows.indptr[l + 1]; ++entry) {
                    out.trace_sw += analysis.rows.data[entry] * column[static_cast<Eigen::Index>(analysis.rows.indices[entry])];
                }
            }
        }
    });
    for (const EffectTerms& part : partial) {
        terms.trace_s += part.trace_s;
        terms.sum_s += part.sum_s;
        terms.trace_sw += part.trace_sw;
        terms.sum_sw += part.sum_sw;
    }
    return terms;
}

}  // namespace ferrolinde::spatial_econ
