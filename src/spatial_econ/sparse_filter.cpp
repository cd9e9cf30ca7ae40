#include "spatial_econ/sparse_filter.hpp"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "spatial_econ/spatial_econ_error.hpp"

namespace ferrolinde::spatial_econ {

namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using Permutation = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int>;
using EigenLu = Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>>;

// Eigen's sparse LU whose symbolic analysis (the fill-reducing column order and the column
// elimination tree, which depend on the pattern alone) is made once and copied into every numeric
// factorisation of the same pattern, instead of being redone for each theta.
class Lu : public EigenLu {
public:
    void adopt_analysis(const Lu& analysed) {
        m_perm_c = analysed.m_perm_c;
        m_etree = analysed.m_etree;
        m_analysisIsOk = true;
    }
};

// Unit columns solved at once by the LU form of the effects.
constexpr std::size_t effect_block = 64;

// Columns of the selected inversion between two looks for a stop request.
constexpr int inversion_columns = 256;

// Multiply-adds of the L D L' factorisation between two looks for a stop request (a few
// milliseconds of work; a single row of the factor never holds more than the densest column).
constexpr std::size_t factor_work_per_check = std::size_t{1} << 20;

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

// The numeric factor P (I - theta M) P' = L D L' of the symmetric form: L unit lower triangular,
// stored strictly below its diagonal column by column (rows ascending) on the column starts of
// the symbolic analysis, and the diagonal of D.
struct SymmetricFactor {
    const std::vector<int>* starts = nullptr;  // n + 1 column starts, shared by every theta
    std::vector<int> rows;
    std::vector<double> values;
    std::vector<double> diagonal;
};

// Entry (row, column) of the strictly lower factor L, given as its position in the value array;
// the pattern of a Cholesky-type factor is closed under the look-ups the selected inversion makes,
// so the entry exists.
std::size_t lower_position(const SymmetricFactor& factor, int row, int column) {
    const int* indices = factor.rows.data();
    const int* begin = indices + (*factor.starts)[static_cast<std::size_t>(column)];
    const int* end = indices + (*factor.starts)[static_cast<std::size_t>(column) + 1];
    const int* found = std::lower_bound(begin, end, row);
    FL_ENSURE(found != end && *found == row, "selected inversion met an entry outside the factor's pattern");
    return static_cast<std::size_t>(found - indices);
}

// The elimination tree of a symmetric matrix given by its upper triangle (column-major) and the
// column starts of its L D L' factor: the pattern of every row of L is the set of nodes reached
// from the row's entries by climbing the tree (the up-looking scheme of Davis' LDL).
void analyse_symmetric_pattern(const SparseMatrix& upper, std::vector<int>& parent, std::vector<int>& starts) {
    const int n = static_cast<int>(upper.outerSize());
    parent.assign(static_cast<std::size_t>(n), -1);
    std::vector<int> tags(static_cast<std::size_t>(n), 0);
    std::vector<int> counts(static_cast<std::size_t>(n), 0);
    for (int k = 0; k < n; ++k) {
        tags[static_cast<std::size_t>(k)] = k;
        for (int entry = upper.outerIndexPtr()[k]; entry < upper.outerIndexPtr()[k + 1]; ++entry) {
            int i = upper.innerIndexPtr()[entry];
            if (i >= k) continue;
            for (; tags[static_cast<std::size_t>(i)] != k; i = parent[static_cast<std::size_t>(i)]) {
                if (parent[static_cast<std::size_t>(i)] == -1) parent[static_cast<std::size_t>(i)] = k;
                ++counts[static_cast<std::size_t>(i)];
                tags[static_cast<std::size_t>(i)] = k;
            }
        }
    }
    starts.assign(static_cast<std::size_t>(n) + 1, 0);
    std::size_t total = 0;
    for (int k = 0; k < n; ++k) {
        total += static_cast<std::size_t>(counts[static_cast<std::size_t>(k)]);
        FL_ENSURE(total <= static_cast<std::size_t>(std::numeric_limits<int>::max()), "sparse factor too large for 32-bit indices");
        starts[static_cast<std::size_t>(k) + 1] = static_cast<int>(total);
    }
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
    // Its symbolic factorisation, the same for every theta: the elimination tree and the start of
    // each column of L.
    std::vector<int> parent;
    std::vector<int> column_starts;

    // LU form: the pattern of I - theta W in column-major storage, with w per value (0 on the
    // diagonal) and whether it is the diagonal.
    SparseMatrix general;
    std::vector<double> general_values;
    std::vector<bool> general_diagonal;

    // The symbolic analysis of the LU form.
    std::unique_ptr<Lu> lu_analysis;

    std::size_t factor_entries = 0;

    // L D L' of P (I - theta M) P' (symmetric form only).
    SymmetricFactor symmetric_factor(double theta) const;

    // I - theta W in the LU form's pattern (the symmetric form is factored from its values directly).
    SparseMatrix general_matrix_for(double theta) const {
        SparseMatrix out = general;
        double* target = out.valuePtr();
        for (std::size_t entry = 0; entry < general_values.size(); ++entry) {
            target[entry] = general_diagonal[entry] ? 1.0 : -theta * general_values[entry];
        }
        return out;
    }
};

// The analysis looks for a stop request between its stages; the longest stage that cannot be
// checked inside is the fill-reducing ordering (a fraction of a second at a million units).
SparseSpatialFilter::SparseSpatialFilter(const geo_core::SpatialWeights& weights) {
    auto analysis = std::make_unique<Analysis>();
    const std::size_t n = weights.n_nodes();
    FL_ENSURE(n <= static_cast<std::size_t>(std::numeric_limits<int>::max()), "too many nodes for a sparse factorisation");
    analysis->n = n;
    analysis->rows = canonical_rows(weights);
    base::check_interrupt();
    const CanonicalRows& rows = analysis->rows;
    analysis->row_sums.assign(n, 0.0);
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t entry = rows.indptr[row]; entry < rows.indptr[row + 1]; ++entry) {
            analysis->row_sums[row] += rows.data[entry];
        }
    }
    std::optional<std::vector<double>> symmetrising = symmetrising_scale(rows);
    base::check_interrupt();
    if (auto scale = std::move(symmetrising)) {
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
        base::check_interrupt();
        // Mark the diagonal apart from the values: a stored 1 keeps its position whatever theta is.
        Eigen::AMDOrdering<int> ordering;
        Permutation inverse;
        ordering(full, inverse);
        base::check_interrupt();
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
        base::check_interrupt();
        analyse_symmetric_pattern(twisted, analysis->parent, analysis->column_starts);
        analysis->factor_entries = static_cast<std::size_t>(analysis->column_starts.back()) + n;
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
        base::check_interrupt();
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
        analysis->lu_analysis = std::make_unique<Lu>();
        analysis->lu_analysis->analyzePattern(analysis->general);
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

// L D L' of P (I - theta M) P' on the analysed pattern, row by row (row k of L is a sparse
// triangular solve against the rows above; its pattern comes from the elimination tree, in
// topological order). The work is checked for a stop request every few milliseconds. A zero pivot
// is SpatialEconError::SingularSystem.
SymmetricFactor factor_symmetric(const SparseMatrix& pattern, const std::vector<double>& weights,
                                 const std::vector<bool>& diagonal_entry, const std::vector<int>& parent,
                                 const std::vector<int>& starts, double theta) {
    const int n = static_cast<int>(pattern.outerSize());
    const std::size_t size = static_cast<std::size_t>(n);
    SymmetricFactor factor;
    factor.starts = &starts;
    factor.rows.resize(static_cast<std::size_t>(starts[size]));
    factor.values.resize(static_cast<std::size_t>(starts[size]));
    factor.diagonal.resize(size);
    std::vector<double> y(size, 0.0);
    std::vector<int> stack(size, 0);
    std::vector<int> tags(size, 0);
    std::vector<int> filled(size, 0);  // entries of each column of L written so far
    const int* column_start = pattern.outerIndexPtr();
    const int* row_index = pattern.innerIndexPtr();
    std::size_t work = 0;
    for (int k = 0; k < n; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        y[kk] = 0.0;
        int top = n;
        tags[kk] = k;
        filled[kk] = 0;
        for (int entry = column_start[k]; entry < column_start[k + 1]; ++entry) {
            int i = row_index[entry];
            if (i > k) continue;
            const auto e = static_cast<std::size_t>(entry);
            y[static_cast<std::size_t>(i)] += diagonal_entry[e] ? 1.0 : -theta * weights[e];
            int length = 0;
            for (; tags[static_cast<std::size_t>(i)] != k; i = parent[static_cast<std::size_t>(i)]) {
                stack[static_cast<std::size_t>(length++)] = i;
                tags[static_cast<std::size_t>(i)] = k;
            }
            while (length > 0) stack[static_cast<std::size_t>(--top)] = stack[static_cast<std::size_t>(--length)];
        }
        double d = y[kk];
        y[kk] = 0.0;
        for (; top < n; ++top) {
            const auto i = static_cast<std::size_t>(stack[static_cast<std::size_t>(top)]);
            const double yi = y[i];
            y[i] = 0.0;
            const double l_ki = yi / factor.diagonal[i];
            const auto begin = static_cast<std::size_t>(starts[i]);
            const std::size_t end = begin + static_cast<std::size_t>(filled[i]);
            std::size_t p = begin;
            for (; p < end; ++p) y[static_cast<std::size_t>(factor.rows[p])] -= factor.values[p] * yi;
            d -= l_ki * yi;
            factor.rows[p] = k;
            factor.values[p] = l_ki;
            ++filled[i];
            work += end - begin + 1;
        }
        factor.diagonal[kk] = d;
        if (d == 0.0) throw SpatialEconError::singular_system();
        if (work >= factor_work_per_check) {
            work = 0;
            base::check_interrupt();
        }
    }
    return factor;
}

// x with L D L' x = b: forward substitution with the unit L, the diagonal, back substitution with
// L'.
Eigen::VectorXd solve_factor(const SymmetricFactor& factor, Eigen::VectorXd x) {
    const std::vector<int>& starts = *factor.starts;
    const auto n = static_cast<std::size_t>(x.size());
    for (std::size_t column = 0; column < n; ++column) {
        const double value = x[static_cast<Eigen::Index>(column)];
        if (value == 0.0) continue;
        for (auto p = static_cast<std::size_t>(starts[column]); p < static_cast<std::size_t>(starts[column + 1]); ++p) {
            x[factor.rows[p]] -= value * factor.values[p];
        }
    }
    for (std::size_t index = 0; index < n; ++index) {
        x[static_cast<Eigen::Index>(index)] = (1.0 / factor.diagonal[index]) * x[static_cast<Eigen::Index>(index)];
    }
    for (std::size_t column = n; column-- > 0;) {
        double value = x[static_cast<Eigen::Index>(column)];
        for (auto p = static_cast<std::size_t>(starts[column]); p < static_cast<std::size_t>(starts[column + 1]); ++p) {
            value -= factor.values[p] * x[factor.rows[p]];
        }
        x[static_cast<Eigen::Index>(column)] = value;
    }
    return x;
}

void factor_lu(Lu& lu, const Lu& analysed, const SparseMatrix& matrix) {
    lu.adopt_analysis(analysed);
    lu.factorize(matrix);
    if (lu.info() != Eigen::Success) throw SpatialEconError::singular_system();
}

// x = D^-1/2 (I - theta M)^-1 D^1/2 b through the permuted L D L' factor.
std::vector<double> symmetric_solve(const SymmetricFactor& factor, const Permutation& permutation,
                                    const std::vector<double>& scale, std::span<const double> b) {
    const auto n = static_cast<Eigen::Index>(b.size());
    Eigen::VectorXd scaled(n);
    for (Eigen::Index index = 0; index < n; ++index) scaled[index] = scale[static_cast<std::size_t>(index)] * b[static_cast<std::size_t>(index)];
    const Eigen::VectorXd permuted = permutation * scaled;
    const Eigen::VectorXd solved = solve_factor(factor, permuted);
    const Eigen::VectorXd back = permutation.inverse() * solved;
    std::vector<double> out(b.size());
    for (Eigen::Index index = 0; index < n; ++index) out[static_cast<std::size_t>(index)] = back[index] / scale[static_cast<std::size_t>(index)];
    return out;
}

}  // namespace

SymmetricFactor SparseSpatialFilter::Analysis::symmetric_factor(double theta) const {
    return factor_symmetric(symmetric, symmetric_values, symmetric_diagonal, parent, column_starts, theta);
}

double SparseSpatialFilter::log_abs_determinant(double theta) const {
    double log_det = 0.0;
    if (symmetric_form()) {
        const SymmetricFactor factor = analysis_->symmetric_factor(theta);
        for (double value : factor.diagonal) log_det += std::log(std::abs(value));
    } else {
        Lu lu;
        factor_lu(lu, *analysis_->lu_analysis, analysis_->general_matrix_for(theta));
        log_det = lu.logAbsDeterminant();
    }
    return log_det;
}

std::vector<double> SparseSpatialFilter::solve(double theta, std::span<const double> b) const {
    if (symmetric_form()) {
        return symmetric_solve(analysis_->symmetric_factor(theta), analysis_->permutation, *analysis_->scale, b);
    }
    Lu lu;
    factor_lu(lu, *analysis_->lu_analysis, analysis_->general_matrix_for(theta));
    const Eigen::Map<const Eigen::VectorXd> rhs(b.data(), static_cast<Eigen::Index>(b.size()));
    const Eigen::VectorXd solved = lu.solve(rhs);
    return std::vector<double>(solved.data(), solved.data() + solved.size());
}

EffectTerms SparseSpatialFilter::effect_terms(double theta) const {
    const Analysis& analysis = *analysis_;
    const std::size_t n = analysis.n;
    const std::vector<double> ones(n, 1.0);
    EffectTerms terms;
    if (symmetric_form()) {
        const SymmetricFactor factor = analysis.symmetric_factor(theta);
        // Selected inversion (Takahashi's recurrence): Z = (P (I - theta M) P')^-1 on the pattern of
        // L, from the last column backwards. Z_ij for i, j in the pattern of column j of L uses only
        // entries of later columns, all inside the pattern.
        const auto& diagonal = factor.diagonal;
        const int* starts = analysis.column_starts.data();
        const int* row_index = factor.rows.data();
        const double* lower = factor.values.data();
        std::vector<double> inverse_lower(factor.values.size(), 0.0);
        std::vector<double> inverse_diagonal(n, 0.0);
        std::vector<double> accumulated;
        for (int column = static_cast<int>(n) - 1; column >= 0; --column) {
            if (column % inversion_columns == 0) base::check_interrupt();
            const int begin = starts[column];
            const int end = starts[column + 1];
            accumulated.assign(static_cast<std::size_t>(end - begin), 0.0);
            for (int b = begin; b < end; ++b) {
                const int k = row_index[b];
                const double l_kj = lower[b];
                accumulated[static_cast<std::size_t>(b - begin)] += l_kj * inverse_diagonal[static_cast<std::size_t>(k)];
                for (int a = b + 1; a < end; ++a) {
                    const int i = row_index[a];
                    const double z_ik = inverse_lower[lower_position(factor, i, k)];
                    accumulated[static_cast<std::size_t>(a - begin)] += l_kj * z_ik;
                    accumulated[static_cast<std::size_t>(b - begin)] += lower[a] * z_ik;
                }
            }
            double diagonal_sum = 0.0;
            for (int a = begin; a < end; ++a) {
                inverse_lower[static_cast<std::size_t>(a)] = -accumulated[static_cast<std::size_t>(a - begin)];
                diagonal_sum += lower[a] * inverse_lower[static_cast<std::size_t>(a)];
            }
            inverse_diagonal[static_cast<std::size_t>(column)] = 1.0 / diagonal[static_cast<std::size_t>(column)] - diagonal_sum;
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
                terms.trace_sw += 2.0 * m * inverse_lower[lower_position(factor, column, row)];
            }
        }
        for (double value : symmetric_solve(factor, analysis.permutation, *analysis.scale, ones)) terms.sum_s += value;
        for (double value : symmetric_solve(factor, analysis.permutation, *analysis.scale, analysis.row_sums)) {
            terms.sum_sw += value;
        }
        return terms;
    }
    Lu lu;
    factor_lu(lu, *analysis.lu_analysis, analysis.general_matrix_for(theta));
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
