#include "core/forecasting/aggregate_projection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <Eigen/Core>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/forecasting/normal_equations.hpp"

namespace ferrolinde::core {

namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// Columns per pair of tree passes in the rank-T correction: each pass holds six node x columns
// arrays, so the residual columns go through in groups instead of all at once.
constexpr std::size_t kColumnsPerPass = 32;
// Rows per task of the products that form the small systems.
constexpr Eigen::Index kProductRows = 64;
constexpr std::size_t kNoAggregate = std::numeric_limits<std::size_t>::max();

// Every node after its parent (roots in node order, each subtree depth first, children in order).
std::vector<std::uint64_t> parents_first(const ForecastHierarchy& hierarchy) {
    std::vector<std::uint64_t> order;
    order.reserve(hierarchy.node_count());
    std::vector<std::uint64_t> stack;
    const std::vector<std::uint64_t> roots = hierarchy.roots();
    for (auto root = roots.rbegin(); root != roots.rend(); ++root) stack.push_back(*root);
    while (!stack.empty()) {
        const std::uint64_t node = stack.back();
        stack.pop_back();
        order.push_back(node);
        const std::vector<std::uint64_t>& children = hierarchy.children(node);
        for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(*child);
    }
    return order;
}

// The power of two that brings the largest magnitude of `rows` into [0.5, 1) (1 when all are
// zero). Multiplying by it is exact, so the projection of the scaled values is the scaled
// projection bit for bit, while sums and squares of the scaled values can neither overflow nor
// lose the small values to underflow.
double rows_scale(const std::vector<std::vector<double>>& rows) {
    double largest = 0.0;
    for (const std::vector<double>& row : rows) {
        for (const double value : row) largest = std::max(largest, std::abs(value));
    }
    return power_of_two_scale(largest).value_or(1.0);
}

// The weighted projection of `columns` vectors at once (n x columns, node-major) with one
// positive variance per node: the fitted (coherent) values of every node, and for every aggregate
// its multiplier z_k = (y_k - fitted_k) / v_k (zero for bottom nodes).
struct TreeProjection {
    std::vector<double> fitted;
    std::vector<double> multipliers;
};

TreeProjection project_on_tree(const ForecastHierarchy& hierarchy, const std::vector<std::uint64_t>& order,
                               const std::vector<double>& values, std::size_t columns, std::span<const double> variances) {
    const std::size_t n = hierarchy.node_count();
    std::vector<double> estimate(n * columns);     // the subtree's estimate of the node's value
    std::vector<double> spread(n);                 // its variance
    std::vector<double> children_sum(n * columns); // s_k: the children's estimates added
    std::vector<double> children_spread(n);        // S_k: their variances added
    std::vector<double> share(n);                  // S_k / (v_k + S_k)

    // Upward: children before parents.
    for (std::size_t index = order.size(); index-- > 0;) {
        check_interrupt_at_node(index);
        const std::uint64_t node = order[index];
        const double variance = variances[node];
        const double* own = &values[node * columns];
        double* out = &estimate[node * columns];
        const std::vector<std::uint64_t>& children = hierarchy.children(node);
        if (children.empty()) {
            std::copy(own, own + columns, out);
            spread[node] = variance;
            continue;
        }
        double* sum = &children_sum[node * columns];
        double total_spread = spread[children.front()];
        std::copy(&estimate[children.front() * columns], &estimate[children.front() * columns] + columns, sum);
        for (std::size_t k = 1; k < children.size(); ++k) {
            const double* part = &estimate[children[k] * columns];
            for (std::size_t column = 0; column < columns; ++column) sum[column] += part[column];
            total_spread += spread[children[k]];
        }
        const double weight = total_spread / (variance + total_spread);
        children_spread[node] = total_spread;
        share[node] = weight;
        for (std::size_t column = 0; column < columns; ++column) out[column] = sum[column] + weight * (own[column] - sum[column]);
        spread[node] = variance * weight;
    }

    // Downward: every node's final value, and the gap per unit variance it hands to its children.
    TreeProjection result{std::vector<double>(n * columns), std::vector<double>(n * columns, 0.0)};
    std::vector<double> gap(n * columns, 0.0);
    const std::vector<double> none(columns, 0.0);
    for (std::size_t index = 0; index < order.size(); ++index) {
        check_interrupt_at_node(index);
        const std::uint64_t node = order[index];
        const std::optional<std::uint64_t> parent = hierarchy.parent_index(node);
        const double* from_parent = parent ? &gap[*parent * columns] : none.data();
        const double* mean = &estimate[node * columns];
        double* fitted = &result.fitted[node * columns];
        for (std::size_t column = 0; column < columns; ++column) fitted[column] = mean[column] + spread[node] * from_parent[column];
        if (hierarchy.children(node).empty()) continue;
        const double* sum = &children_sum[node * columns];
        const double* own = &values[node * columns];
        const double total = variances[node] + children_spread[node];
        double* to_children = &gap[node * columns];
        double* multiplier = &result.multipliers[node * columns];
        for (std::size_t column = 0; column < columns; ++column) {
            to_children[column] = (fitted[column] - sum[column]) / children_spread[node];
            multiplier[column] = (own[column] - sum[column]) / total - share[node] * from_parent[column];
        }
    }
    return result;
}

// The aggregates (nodes with children) in node order, each node's aggregate index, and the tree
// orders. Everything the aggregate system needs of the summing matrix is taken from the tree, so
// no pass costs more than the number of nodes times the columns (a deep tree's summing rows hold
// far more entries than it has nodes).
struct AggregateLayout {
    std::vector<std::uint64_t> order;        // parents first
    std::vector<std::uint64_t> aggregates;   // node order
    std::vector<std::size_t> index;          // node -> aggregate index, kNoAggregate for bottom nodes
};

AggregateLayout aggregate_layout(const ForecastHierarchy& hierarchy) {
    AggregateLayout layout;
    const std::size_t n = hierarchy.node_count();
    layout.order = parents_first(hierarchy);
    layout.index.assign(n, kNoAggregate);
    for (std::size_t node = 0; node < n; ++node) {
        if (hierarchy.bottom_column(node)) continue;
        layout.index[node] = layout.aggregates.size();
        layout.aggregates.push_back(node);
    }
    return layout;
}

// U' M for a node-major matrix M (row of node k at rows + k * stride, `columns` values): row k of
// the result is aggregate k's row minus the sum of its bottom descendants' rows, the sums built up
// from the children's sums. With `forming_errors`, also per aggregate an estimate of the rounding
// left in that row: machine epsilon times the square root of the number of terms times the norm
// of the two terms of the difference (a difference that cancels to a few of those units holds
// rounding, not information).
Matrix aggregate_gaps(const ForecastHierarchy& hierarchy, const AggregateLayout& layout, const double* rows,
                      std::size_t stride, std::size_t columns, std::vector<double>* forming_errors) {
    const std::size_t a = layout.aggregates.size();
    const auto width = static_cast<Eigen::Index>(columns);
    Matrix sums = Matrix::Zero(static_cast<Eigen::Index>(a), width);
    for (std::size_t position = layout.order.size(); position-- > 0;) {
        check_interrupt_at_node(position);
        const std::uint64_t node = layout.order[position];
        const std::size_t k = layout.index[node];
        if (k == kNoAggregate) continue;
        double* sum = sums.row(static_cast<Eigen::Index>(k)).data();
        for (const std::uint64_t child : hierarchy.children(node)) {
            const std::size_t c = layout.index[child];
            if (c == kNoAggregate) {
                const double* part = rows + child * stride;
                for (std::size_t column = 0; column < columns; ++column) sum[column] += part[column];
            } else {
                sums.row(static_cast<Eigen::Index>(k)) += sums.row(static_cast<Eigen::Index>(c));
            }
        }
    }
    // Every aggregate's sum is complete: turn the sums into the gaps.
    if (forming_errors != nullptr) forming_errors->assign(a, 0.0);
    for (std::size_t k = 0; k < a; ++k) {
        check_interrupt_at_node(k);
        const double* own = rows + layout.aggregates[k] * stride;
        double* sum = sums.row(static_cast<Eigen::Index>(k)).data();
        if (forming_errors != nullptr) {
            double square = 0.0;
            for (std::size_t column = 0; column < columns; ++column) {
                const double terms = std::abs(sum[column]) + std::abs(own[column]);
                square += terms * terms;
            }
            // The summing row of the aggregate holds its bottom descendants, the terms of the sum.
            const std::size_t count = hierarchy.summing_rows()[layout.aggregates[k]].entries.size();
            (*forming_errors)[k] = kEpsilon * std::sqrt(static_cast<double>(count + 1) * square);
        }
        for (std::size_t column = 0; column < columns; ++column) sum[column] = own[column] - sum[column];
    }
    return sums;
}

// For every bottom column, the sum of the rows of the aggregates above it (A' V, V one row per
// aggregate): V is accumulated down the tree in place, so each row holds its own and its
// ancestors' values, and each bottom node takes its parent's row.
Matrix sums_over_ancestors(const ForecastHierarchy& hierarchy, const AggregateLayout& layout, Matrix values) {
    for (std::size_t position = 0; position < layout.order.size(); ++position) {
        check_interrupt_at_node(position);
        const std::uint64_t node = layout.order[position];
        const std::size_t k = layout.index[node];
        const std::optional<std::uint64_t> parent = hierarchy.parent_index(node);
        if (k == kNoAggregate || !parent) continue;
        values.row(static_cast<Eigen::Index>(k)) += values.row(static_cast<Eigen::Index>(layout.index[*parent]));
    }
    const std::vector<std::uint64_t>& bottom = hierarchy.bottom();
    Matrix out = Matrix::Zero(static_cast<Eigen::Index>(bottom.size()), values.cols());
    for (std::size_t column = 0; column < bottom.size(); ++column) {
        if (const std::optional<std::uint64_t> parent = hierarchy.parent_index(bottom[column])) {
            out.row(static_cast<Eigen::Index>(column)) = values.row(static_cast<Eigen::Index>(layout.index[*parent]));
        }
    }
    return out;
}

// alpha L R' by blocks of rows of L on the pool, looking for a stop request in every block: the
// products grow with the square of the smaller side of the residuals and may take long. Each block
// is the same product whatever the number of threads.
Matrix scaled_product(double alpha, const Matrix& left, const Matrix& right) {
    Matrix out(left.rows(), right.rows());
    const auto blocks = static_cast<std::size_t>((left.rows() + kProductRows - 1) / kProductRows);
    base::parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t block = begin; block < end; ++block) {
            base::check_interrupt();
            const auto first = static_cast<Eigen::Index>(block) * kProductRows;
            const Eigen::Index count = std::min(kProductRows, left.rows() - first);
            out.middleRows(first, count).noalias() = alpha * (left.middleRows(first, count) * right.transpose());
        }
    });
    return out;
}

// X^-1 B through the reconciliation's solver (condition test), for a square X; `judge`, when
// given, sees the factors and the solution before it is returned.
Matrix solve_dense(const Matrix& system, const Matrix& rhs,
                   const std::function<void(const ReconciliationLu&, const Matrix&)>& judge = {}) {
    const auto order = static_cast<std::size_t>(system.rows());
    std::vector<double> values(system.data(), system.data() + system.size());
    std::vector<double> solution(rhs.data(), rhs.data() + rhs.size());
    const ReconciliationLu lu = ReconciliationLu::factor(std::move(values), order);
    lu.solve(solution, static_cast<std::size_t>(rhs.cols()));
    Matrix result = Eigen::Map<const Matrix>(solution.data(), rhs.rows(), rhs.cols());
    if (judge) judge(lu, result);
    return result;
}

// Refuses the aggregate system's multipliers z when the rounding left in G (`forming`, per
// aggregate a bound on the norm of its row's error) could move them by more than the accepted
// relative accuracy. A change dG of G changes K = alpha G G' + lambda B0 by
// alpha (dG G' + G dG'), so K z by at most g_k = alpha (e_k |G' z| + |G_k| sum_l e_l |z_l|) in
// entry k; the multipliers then move by at most |K^-1| g (first order). Where residuals cancel to
// rounding, g is as large as K z itself and the answer is refused; where they do not, the bound
// stays near the rounding of the solve even on systems whose condition number is large. First, and
// whatever the right-hand side: a system whose own entries are not known to that accuracy (a
// diagonal entry K_kk that the error of G_k could move by more than it) is refused as it stands.
void check_forming_error(const ReconciliationLu& lu, const Matrix& system, const Matrix& spread,
                         const std::vector<double>& forming, double alpha, const Matrix& z) {
    const Eigen::Index a = spread.rows();
    const Eigen::VectorXd row_norms = spread.rowwise().norm();
    for (Eigen::Index k = 0; k < a; ++k) {
        const double moved = 2.0 * alpha * forming[static_cast<std::size_t>(k)] * row_norms[k];
        if (!(moved <= kReconciliationAccuracy * system(k, k))) throw_reconciliation_singular();
    }
    std::vector<double> g(static_cast<std::size_t>(a));
    for (Eigen::Index column = 0; column < z.cols(); ++column) {
        base::check_interrupt();
        const double largest = z.col(column).cwiseAbs().maxCoeff();
        if (largest == 0.0) continue;
        const double spread_norm = (spread.transpose() * z.col(column)).norm();
        double weighted = 0.0;
        for (Eigen::Index k = 0; k < a; ++k) weighted += forming[static_cast<std::size_t>(k)] * std::abs(z(k, column));
        for (Eigen::Index k = 0; k < a; ++k) {
            g[static_cast<std::size_t>(k)] =
                alpha * (forming[static_cast<std::size_t>(k)] * spread_norm + row_norms[k] * weighted);
        }
        if (!(lu.componentwise_error(g) <= kReconciliationAccuracy * largest)) throw_reconciliation_singular();
    }
}

// Centred residual rows (means summed from -0.0 in order) and the sample variances, each summed
// from the t = 0 term in order, of the residuals scaled by one power of two (rows_scale): the
// projection does not depend on the scale of W, and squares of the scaled values stay in range.
struct CentredResiduals {
    Matrix centred;
    std::vector<double> variances;
};

CentredResiduals centre(const std::vector<std::vector<double>>& residuals) {
    const std::size_t n = residuals.size();
    const std::size_t t_count = residuals.front().size();
    const double divisor = static_cast<double>(t_count - 1);
    const double scale = rows_scale(residuals);
    CentredResiduals out{Matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(t_count)), std::vector<double>(n)};
    for (std::size_t node = 0; node < n; ++node) {
        check_interrupt_at_node(node);
        const std::vector<double>& row = residuals[node];
        double* x = out.centred.row(static_cast<Eigen::Index>(node)).data();
        double sum = -0.0;
        for (std::size_t t = 0; t < t_count; ++t) {
            x[t] = row[t] * scale;
            sum += x[t];
        }
        const double mean = sum / static_cast<double>(t_count);
        for (std::size_t t = 0; t < t_count; ++t) x[t] -= mean;
        double square = x[0] * x[0];
        for (std::size_t t = 1; t < t_count; ++t) square += x[t] * x[t];
        const double variance = square / divisor;
        // A variance lost to underflow against the largest residuals is no variance at all.
        if (!(variance >= std::numeric_limits<double>::min())) throw_reconciliation_singular();
        out.variances[node] = variance;
    }
    return out;
}

// Replaces the centred residuals by an orthonormal change of the T columns that puts the constant
// direction, in which every centred row is zero, in column 0 (a Householder reflection taking the
// all-ones vector to a multiple of the first unit vector): columns 1 .. T-1 then hold the same
// covariance X X' with one column fewer and without the direction in which the rank-T correction's
// small system is singular up to the shrinkage.
void drop_constant_direction(Matrix& centred) {
    const auto t_count = static_cast<double>(centred.cols());
    const double root = std::sqrt(t_count);
    const double factor = 1.0 / (t_count + root);
    for (Eigen::Index node = 0; node < centred.rows(); ++node) {
        check_interrupt_at_node(static_cast<std::size_t>(node));
        double* x = centred.row(node).data();
        double along = root * x[0];
        for (Eigen::Index t = 0; t < centred.cols(); ++t) along += x[t];
        const double shift = factor * along;
        x[0] = 0.0;
        for (Eigen::Index t = 1; t < centred.cols(); ++t) x[t] -= shift;
    }
}

// The multipliers B0^-1 M of the weighted projection with variances D for the columns of M (a
// rows), through pairs of tree passes over groups of columns; `forecasts` (H columns, scaled) go
// first, beside the aggregates' rows of M (bottom nodes' inputs zero).
Matrix tree_multipliers(const ForecastHierarchy& hierarchy, const AggregateLayout& layout,
                        const std::vector<std::vector<double>>& forecasts, double forecast_scale, const Matrix& gaps,
                        std::span<const double> variances) {
    const std::size_t n = hierarchy.node_count();
    const std::size_t steps = forecasts.front().size();
    const std::size_t total = steps + static_cast<std::size_t>(gaps.cols());
    Matrix out(static_cast<Eigen::Index>(layout.aggregates.size()), static_cast<Eigen::Index>(total));
    std::vector<double> values;
    for (std::size_t first = 0; first < total; first += kColumnsPerPass) {
        const std::size_t width = std::min(kColumnsPerPass, total - first);
        values.assign(n * width, 0.0);
        for (std::size_t node = 0; node < n; ++node) {
            double* line = &values[node * width];
            const std::size_t k = layout.index[node];
            for (std::size_t column = first; column < first + width; ++column) {
                if (column < steps) {
                    line[column - first] = forecasts[node][column] * forecast_scale;
                } else if (k != kNoAggregate) {
                    line[column - first] = gaps(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(column - steps));
                }
            }
        }
        const TreeProjection projection = project_on_tree(hierarchy, layout.order, values, width, variances);
        for (std::size_t k = 0; k < layout.aggregates.size(); ++k) {
            const double* z = &projection.multipliers[layout.aggregates[k] * width];
            std::copy(z, z + width, out.row(static_cast<Eigen::Index>(k)).data() + first);
        }
    }
    return out;
}

// Refuses a B0 = D_a + A D_b A' whose symmetric (Jacobi) equilibration is too ill conditioned for
// the rank-(T-1) correction: the tree passes solve with B0 only as accurately as it is
// conditioned, and variances many decades apart between an aggregate and the nodes below it make
// it so. The norm of the equilibrated matrix comes from the tree (entry (k, l) is the variance
// below the lower of two nested aggregates), the norm of its inverse from a few tree solves.
void check_aggregate_variances(const ForecastHierarchy& hierarchy, const AggregateLayout& layout,
                               std::span<const double> variances, const std::vector<double>& below) {
    const std::size_t a = layout.aggregates.size();
    std::vector<double> scale(a);  // B0_kk^-1/2
    for (std::size_t k = 0; k < a; ++k) scale[k] = 1.0 / std::sqrt(variances[layout.aggregates[k]] + below[k]);
    std::vector<double> above(a, 0.0);       // sum of the scales of the strict ancestors
    std::vector<double> underneath(a, 0.0);  // sum of below_k scale_k over the strict descendants
    for (const std::uint64_t node : layout.order) {
        const std::size_t k = layout.index[node];
        const std::optional<std::uint64_t> parent = hierarchy.parent_index(node);
        if (k == kNoAggregate || !parent) continue;
        const std::size_t up = layout.index[*parent];
        above[k] = above[up] + scale[up];
    }
    for (std::size_t position = layout.order.size(); position-- > 0;) {
        const std::uint64_t node = layout.order[position];
        const std::size_t k = layout.index[node];
        if (k == kNoAggregate) continue;
        for (const std::uint64_t child : hierarchy.children(node)) {
            const std::size_t c = layout.index[child];
            if (c != kNoAggregate) underneath[k] += below[c] * scale[c] + underneath[c];
        }
    }
    double norm = 0.0;
    for (std::size_t l = 0; l < a; ++l) norm = std::max(norm, 1.0 + scale[l] * (below[l] * above[l] + underneath[l]));
    const std::size_t n = hierarchy.node_count();
    std::vector<double> values(n);
    const auto solve = [&](std::span<double> x) {
        std::fill(values.begin(), values.end(), 0.0);
        // E^-1 = diag(1 / scale) B0^-1 diag(1 / scale) for E = diag(scale) B0 diag(scale).
        for (std::size_t k = 0; k < a; ++k) values[layout.aggregates[k]] = x[k] / scale[k];
        const TreeProjection projection = project_on_tree(hierarchy, layout.order, values, 1, variances);
        for (std::size_t k = 0; k < a; ++k) x[k] = projection.multipliers[layout.aggregates[k]] / scale[k];
    };
    const double condition = norm * estimate_inverse_one_norm(a, solve, solve);
    if (!(condition * kEpsilon <= kReconciliationAccuracy)) throw_reconciliation_singular();
}

// The bottom rows (row-major, m x H) back at the forecasts' scale; a value beyond the range of
// 64-bit floats is refused.
std::vector<double> unscaled(std::vector<double> bottom, double forecast_scale) {
    for (double& value : bottom) {
        value /= forecast_scale;
        if (!std::isfinite(value)) throw_reconciliation_overflow();
    }
    return bottom;
}

}  // namespace

void refuse_residuals_without_variance(const std::vector<std::vector<double>>& residuals) {
    for (std::size_t node = 0; node < residuals.size(); ++node) {
        check_interrupt_at_node(node);
        const std::vector<double>& row = residuals[node];
        double sum = -0.0;
        double largest = 0.0;
        for (const double value : row) largest = std::max(largest, std::abs(value));
        // The row scaled by its own largest magnitude, so the sum cannot overflow.
        const double scale = power_of_two_scale(largest).value_or(1.0);
        for (const double value : row) sum += value * scale;
        const double mean = sum / static_cast<double>(row.size());
        const double rounding = 8.0 * static_cast<double>(row.size()) * kEpsilon * largest * scale;
        const bool flat =
            std::all_of(row.begin(), row.end(), [&](double value) { return std::abs(value * scale - mean) <= rounding; });
        if (flat) throw_reconciliation_singular();
    }
}

std::vector<double> project_weighted_on_tree(const ForecastHierarchy& hierarchy,
                                             const std::vector<std::vector<double>>& forecasts,
                                             std::span<const double> variances) {
    const std::size_t n = hierarchy.node_count();
    const std::size_t steps = forecasts.front().size();
    // Both scalings are by powers of two: the weights are the same ratios and the values the same
    // digits as without them, only sums of large values no longer overflow on the way.
    const double scale = rows_scale(forecasts);
    double largest_variance = 0.0;
    for (const double variance : variances) largest_variance = std::max(largest_variance, variance);
    const double variance_scale = power_of_two_scale(largest_variance).value_or(1.0);
    std::vector<double> scaled_variances(variances.begin(), variances.end());
    for (double& variance : scaled_variances) variance *= variance_scale;
    std::vector<double> values(n * steps);
    for (std::size_t node = 0; node < n; ++node) {
        for (std::size_t step = 0; step < steps; ++step) values[node * steps + step] = forecasts[node][step] * scale;
    }
    const TreeProjection projection = project_on_tree(hierarchy, parents_first(hierarchy), values, steps, scaled_variances);
    const std::vector<std::uint64_t>& bottom = hierarchy.bottom();
    std::vector<double> result(bottom.size() * steps);
    for (std::size_t column = 0; column < bottom.size(); ++column) {
        const double* fitted = &projection.fitted[bottom[column] * steps];
        std::copy(fitted, fitted + steps, &result[column * steps]);
    }
    return unscaled(std::move(result), scale);
}

std::vector<double> project_min_trace_through_aggregates(const ForecastHierarchy& hierarchy,
                                                         const std::vector<std::vector<double>>& forecasts,
                                                         const std::vector<std::vector<double>>& residuals,
                                                         double shrinkage) {
    const std::vector<std::uint64_t>& bottom = hierarchy.bottom();
    const std::size_t m = bottom.size();
    const std::size_t t_count = residuals.front().size();
    const std::size_t steps = forecasts.front().size();
    check_residual_copy_budget(residuals.size(), t_count, reconciliation_memory_budget());
    CentredResiduals sample = centre(residuals);
    // With a shrinkage of 1, W is diagonal: the weighted projection itself.
    if (shrinkage == 1.0) return project_weighted_on_tree(hierarchy, forecasts, sample.variances);

    const AggregateLayout layout = aggregate_layout(hierarchy);
    const std::size_t a = layout.aggregates.size();
    const double scale = rows_scale(forecasts);
    std::vector<double> result(m * steps);
    if (a == 0) {
        for (std::size_t column = 0; column < m; ++column) {
            std::copy(forecasts[bottom[column]].begin(), forecasts[bottom[column]].end(), &result[column * steps]);
        }
        return result;
    }
    // Unshrunk, W = alpha X X' has rank at most T - 1, and so has U' W U: with more aggregates
    // than that it is singular whatever the residuals.
    if (shrinkage == 0.0 && a > t_count - 1) throw_reconciliation_singular();

    const auto a_index = static_cast<Eigen::Index>(a);
    const double alpha = (1.0 - shrinkage) / static_cast<double>(t_count - 1);
    // Sums over each aggregate's bottom descendants of their variances (the diagonal of A D_b A').
    std::vector<double> below(a, 0.0);
    for (std::size_t position = layout.order.size(); position-- > 0;) {
        const std::uint64_t node = layout.order[position];
        const std::size_t k = layout.index[node];
        if (k == kNoAggregate) continue;
        for (const std::uint64_t child : hierarchy.children(node)) {
            const std::size_t c = layout.index[child];
            below[k] += c == kNoAggregate ? sample.variances[child] : below[c];
        }
    }
    std::vector<double> scaled_forecasts;
    scaled_forecasts.reserve(hierarchy.node_count() * steps);
    for (const std::vector<double>& row : forecasts) {
        for (const double value : row) scaled_forecasts.push_back(value * scale);
    }
    const Matrix gap = aggregate_gaps(hierarchy, layout, scaled_forecasts.data(), steps, steps, nullptr);  // U' y

    // b = y_b - alpha X_b (G' z) + D_b (A' (lambda z)), with z the multipliers of the aggregates' sum
    // constraints, G = U' X.
    Matrix spread_solution;  // G' z, T x H
    Matrix scaled_solution;  // lambda z, a x H
    Eigen::Index first_column = 0;
    if (a <= t_count - 1) {
        // The a x a system itself: K = alpha G G' + lambda (D_a + A D_b A'), with A D_b A' taken
        // from the tree (entry (k, l) is the variance below the lower of the two when one lies
        // under the other, zero otherwise).
        check_reconciliation_budget(a, 2, reconciliation_memory_budget());
        std::vector<double> forming;
        const Matrix spread = aggregate_gaps(hierarchy, layout, sample.centred.data(), t_count, t_count, &forming);
        Matrix system = scaled_product(alpha, spread, spread);
        if (shrinkage > 0.0) {
            for (std::size_t l = 0; l < a; ++l) {
                check_interrupt_at_node(l);
                const auto column = static_cast<Eigen::Index>(l);
                const double own = shrinkage * below[l];
                system(column, column) += shrinkage * sample.variances[layout.aggregates[l]] + own;
                for (std::optional<std::uint64_t> up = hierarchy.parent_index(layout.aggregates[l]); up;
                     up = hierarchy.parent_index(*up)) {
                    const auto k = static_cast<Eigen::Index>(layout.index[*up]);
                    system(k, column) += own;
                    system(column, k) += own;
                }
            }
        }
        const Matrix solution = solve_dense(system, gap, [&](const ReconciliationLu& lu, const Matrix& z) {
            check_forming_error(lu, system, spread, forming, alpha, z);
        });
        spread_solution = spread.transpose() * solution;
        scaled_solution = shrinkage * solution;

    } else {
        // The rank-(T-1) correction (Woodbury) written so that no term grows like 1 / lambda: with
        // B0 = D_a + A D_b A', p = B0^-1 U' y and V = B0^-1 G (from tree passes with the variances
        // D), q = (lambda I + alpha G' V)^-1 G' p is G' z and lambda z = p - alpha V q. Dropping the
        // constant direction first leaves the small system as well conditioned as G' B0^-1 G.
        check_reconciliation_budget(t_count, 2, reconciliation_memory_budget());
        check_aggregate_variances(hierarchy, layout, sample.variances, below);
        drop_constant_direction(sample.centred);
        first_column = 1;
        const std::size_t width = t_count - 1;
        const Matrix spread = aggregate_gaps(hierarchy, layout, sample.centred.data() + 1, t_count, width, nullptr);
        const Matrix multipliers = tree_multipliers(hierarchy, layout, forecasts, scale, spread, sample.variances);
        const auto h_index = static_cast<Eigen::Index>(steps);
        const Matrix base = multipliers.leftCols(h_index);
        const Matrix through = multipliers.rightCols(static_cast<Eigen::Index>(width));
        Matrix capacitance = scaled_product(alpha, spread.transpose(), through.transpose());
        capacitance.diagonal().array() += shrinkage;
        spread_solution = solve_dense(capacitance, spread.transpose() * base);
        scaled_solution = base - alpha * (through * spread_solution);

    }
    base::check_interrupt();

    const Matrix shared = sums_over_ancestors(hierarchy, layout, std::move(scaled_solution));  // m x H
    const auto width = static_cast<Eigen::Index>(spread_solution.rows());
    Eigen::Matrix<double, 1, Eigen::Dynamic> correction(static_cast<Eigen::Index>(steps));
    for (std::size_t column = 0; column < m; ++column) {
        check_interrupt_at_node(column);
        const std::uint64_t node = bottom[column];
        double* out = result.data() + column * steps;
        correction.noalias() = sample.centred.row(static_cast<Eigen::Index>(node)).segment(first_column, width) * spread_solution;
        const double variance = sample.variances[node];
        for (std::size_t step = 0; step < steps; ++step) {
            const auto h = static_cast<Eigen::Index>(step);
            out[step] = scaled_forecasts[node * steps + step] - alpha * correction[h] +
                        variance * shared(static_cast<Eigen::Index>(column), h);
        }
    }
    return unscaled(std::move(result), scale);
}

}  // namespace ferrolinde::core
