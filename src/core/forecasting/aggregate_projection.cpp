#include "core/forecasting/aggregate_projection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "core/forecasting/normal_equations.hpp"

namespace ferrolinde::core {

namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// The growth of the entries an elimination may show, and how far above the refusal threshold a
// bounded pivot must stay: both generous, so that only inputs far from a refusal take the
// aggregate form.
constexpr double kGrowthAllowance = 64.0;
constexpr double kThresholdMargin = 16.0;
// The residual Gram matrix whose largest eigenvalue bounds the covariance's is formed on the
// smaller side (T x T or n x n) up to this order; beyond it the trace bounds it.
constexpr std::size_t kGramLimit = 1024;

// Aggregates in node order, and for every bottom column the aggregates whose summing row holds it.
struct AggregateLayout {
    std::vector<std::uint64_t> aggregates;
    std::vector<std::vector<std::pair<std::size_t, double>>> containing;  // (aggregate, weight)
    double largest_column_norm = 0.0;                                      // max over columns of |S e_c|^2
};

// Nullopt unless every bottom node's row is its own column with weight 1 (S = [A; I]) and there
// are fewer aggregates than bottom columns (otherwise the bottom system is the smaller one).
std::optional<AggregateLayout> aggregate_layout(const ForecastHierarchy& hierarchy) {
    const std::size_t n = hierarchy.node_count();
    const std::size_t m = hierarchy.bottom_count();
    AggregateLayout layout;
    layout.containing.resize(m);
    const std::vector<SummingRow>& rows = hierarchy.summing_rows();
    for (std::size_t node = 0; node < n; ++node) {
        const std::vector<SummingEntry>& entries = rows[node].entries;
        if (const std::optional<std::uint64_t> column = hierarchy.bottom_column(node)) {
            if (entries.size() != 1 || entries.front().column != *column || entries.front().weight != 1.0) {
                return std::nullopt;
            }
            continue;
        }
        const std::size_t index = layout.aggregates.size();
        layout.aggregates.push_back(node);
        for (const SummingEntry& entry : entries) layout.containing[entry.column].emplace_back(index, entry.weight);
    }
    if (layout.aggregates.size() >= m) return std::nullopt;
    for (const auto& members : layout.containing) {
        double norm = 1.0;
        for (const auto& [aggregate, weight] : members) norm += weight * weight;
        layout.largest_column_norm = std::max(layout.largest_column_norm, norm);
    }
    return layout;
}

// The incoherence U' y for every step: row k, step h = y_k[h] - sum of the weighted bottom
// forecasts of aggregate k's summing row.
Matrix incoherence(const ForecastHierarchy& hierarchy, const AggregateLayout& layout,
                   const std::vector<std::vector<double>>& forecasts) {
    const std::size_t steps = forecasts.front().size();
    const std::vector<std::uint64_t>& bottom = hierarchy.bottom();
    Matrix gap(static_cast<Eigen::Index>(layout.aggregates.size()), static_cast<Eigen::Index>(steps));
    for (std::size_t k = 0; k < layout.aggregates.size(); ++k) {
        const std::uint64_t node = layout.aggregates[k];
        double* out = gap.row(static_cast<Eigen::Index>(k)).data();
        const std::vector<double>& own = forecasts[node];
        std::copy(own.begin(), own.end(), out);
        for (const SummingEntry& entry : hierarchy.summing_rows()[node].entries) {
            const std::vector<double>& part = forecasts[bottom[entry.column]];
            for (std::size_t step = 0; step < steps; ++step) out[step] -= entry.weight * part[step];
        }
    }
    return gap;
}

// z = K^-1 d for the symmetric positive definite aggregate system; nullopt when its Cholesky
// factorisation fails or the solution is not finite.
std::optional<Matrix> solve_aggregate_system(const Matrix& system, const Matrix& gap) {
    if (system.rows() == 0) return Matrix(0, gap.cols());
    const Eigen::LLT<Matrix> factor(system);
    if (factor.info() != Eigen::Success) return std::nullopt;
    Matrix solution = factor.solve(gap);
    if (!solution.allFinite()) return std::nullopt;
    return solution;
}

// sum over the aggregates holding column c of weight x z_k[step], for every step, into `out`.
// Adds one bottom series' share of A W_b A': its variance times the outer product of the weights
// of the aggregates that hold it.
void add_bottom_variance(const std::vector<std::pair<std::size_t, double>>& members, double variance, Matrix& system) {
    for (const auto& [first, first_weight] : members) {
        for (const auto& [second, second_weight] : members) {
            system(static_cast<Eigen::Index>(first), static_cast<Eigen::Index>(second)) +=
                first_weight * second_weight * variance;
        }
    }
}

void add_aggregate_shares(const std::vector<std::pair<std::size_t, double>>& members, const Matrix& solution,
                          double scale, double* out) {
    const Eigen::Index steps = solution.cols();
    for (const auto& [aggregate, weight] : members) {
        const double* z = solution.row(static_cast<Eigen::Index>(aggregate)).data();
        const double factor = scale * weight;
        for (Eigen::Index step = 0; step < steps; ++step) out[step] += factor * z[step];
    }
}

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

// An upper bound of the largest eigenvalue of X X' / (T - 1), from the Gram matrix of the smaller
// side; the allowance of 1e-6 x trace covers the rounding of the Gram matrix (about n eps trace)
// and of the eigenvalue solver many times over.
double covariance_eigenvalue_bound(const Matrix& centred, double trace) {
    const auto n = static_cast<std::size_t>(centred.rows());
    const auto t_count = static_cast<std::size_t>(centred.cols());
    if (std::min(n, t_count) > kGramLimit) return trace;
    const Matrix gram = n >= t_count ? Matrix(centred.transpose() * centred) : Matrix(centred * centred.transpose());
    const Eigen::SelfAdjointEigenSolver<Matrix> solver(gram, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) return trace;
    const double largest = solver.eigenvalues().maxCoeff() / static_cast<double>(t_count - 1);
    return std::min(trace, largest + 1e-6 * trace);
}

}  // namespace

bool elimination_keeps_pivots(double smallest, double largest, std::size_t order) {
    if (order == 0) return true;
    const auto size = static_cast<double>(order);
    // An entrywise disturbance d moves the smallest singular value by at most order x d.
    const double disturbance = size * (kGrowthAllowance * size * kEpsilon * largest);
    const double pivot_bound = (smallest - disturbance) / std::sqrt(size);
    return std::isfinite(pivot_bound) && pivot_bound >= kThresholdMargin * kReconciliationPivotTolerance;
}

std::optional<std::vector<double>> project_weighted_through_aggregates(const ForecastHierarchy& hierarchy,
                                                                       const std::vector<std::vector<double>>& forecasts,
                                                                       std::span<const double> variances) {
    const std::optional<AggregateLayout> layout = aggregate_layout(hierarchy);
    if (!layout) return std::nullopt;
    const std::vector<std::uint64_t>& bottom = hierarchy.bottom();
    const std::size_t m = bottom.size();
    const auto a = static_cast<Eigen::Index>(layout->aggregates.size());
    const std::size_t steps = forecasts.front().size();

    // The dense route eliminates N = S' W^-1 S = W_b^-1 + A' W_a^-1 A: its smallest eigenvalue is at
    // least the smallest bottom precision, and its largest entry lies on its diagonal.
    double smallest = std::numeric_limits<double>::infinity();
    double largest = 0.0;
    for (std::size_t column = 0; column < m; ++column) {
        const double own = 1.0 / variances[bottom[column]];
        double diagonal = own;
        for (const auto& [aggregate, weight] : layout->containing[column]) {
            diagonal += weight * weight * (1.0 / variances[layout->aggregates[aggregate]]);
        }
        smallest = std::min(smallest, own);
        largest = std::max(largest, diagonal);
    }
    if (!elimination_keeps_pivots(smallest, largest, m)) return std::nullopt;

    // K = W_a + A W_b A'.
    Matrix system = Matrix::Zero(a, a);
    for (Eigen::Index k = 0; k < a; ++k) system(k, k) = variances[layout->aggregates[static_cast<std::size_t>(k)]];
    for (std::size_t column = 0; column < m; ++column) {
        add_bottom_variance(layout->containing[column], variances[bottom[column]], system);
    }
    const std::optional<Matrix> solution = solve_aggregate_system(system, incoherence(hierarchy, *layout, forecasts));
    if (!solution) return std::nullopt;

    // b = y_b + W_b A' z.
    std::vector<double> result(m * steps);
    for (std::size_t column = 0; column < m; ++column) {
        double* out = result.data() + column * steps;
        const std::vector<double>& own = forecasts[bottom[column]];
        std::copy(own.begin(), own.end(), out);
        add_aggregate_shares(layout->containing[column], *solution, variances[bottom[column]], out);
    }
    if (!all_finite(result)) return std::nullopt;
    return result;
}

std::optional<std::vector<double>> project_min_trace_through_aggregates(const ForecastHierarchy& hierarchy,
                                                                        const std::vector<std::vector<double>>& forecasts,
                                                                        const std::vector<std::vector<double>>& residuals,
                                                                        double shrinkage) {
    if (!(shrinkage > 0.0)) return std::nullopt;
    const std::optional<AggregateLayout> layout = aggregate_layout(hierarchy);
    if (!layout) return std::nullopt;
    const std::vector<std::uint64_t>& bottom = hierarchy.bottom();
    const std::size_t n = hierarchy.node_count();
    const std::size_t m = bottom.size();
    const auto a = static_cast<Eigen::Index>(layout->aggregates.size());
    const std::size_t t_count = residuals.front().size();
    const std::size_t steps = forecasts.front().size();
    const double divisor = static_cast<double>(t_count - 1);

    // Centred residuals (means summed from -0.0 in order) and the covariance's diagonal, each
    // summed from the t = 0 term in order, as the dense route sums them.
    Matrix centred(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(t_count));
    std::vector<double> diagonal(n);
    for (std::size_t node = 0; node < n; ++node) {
        const std::vector<double>& row = residuals[node];
        double sum = -0.0;
        for (const double value : row) sum += value;
        const double mean = sum / static_cast<double>(t_count);
        double* x = centred.row(static_cast<Eigen::Index>(node)).data();
        for (std::size_t t = 0; t < t_count; ++t) x[t] = row[t] - mean;
        double square = x[0] * x[0];
        for (std::size_t t = 1; t < t_count; ++t) square += x[t] * x[t];
        diagonal[node] = square / divisor;
    }
    const auto [low, high] = std::minmax_element(diagonal.begin(), diagonal.end());
    double trace = 0.0;
    for (const double value : diagonal) trace += value;

    // W = (1 - lambda) C + lambda diag(C) lies between lambda min C_ii and (1 - lambda) lambda_max(C)
    // + lambda max C_ii. The dense route inverts W (pivots bounded from these), then eliminates
    // M = S' W^-1 S, whose smallest eigenvalue is at least 1 / lambda_max(W) (S' S >= I) and whose
    // entries are at most |S e_c|^2 / lambda_min(W); its computed W^-1 is off by a relative
    // `disturbance` at most.
    const double lower = shrinkage * *low;
    const double upper = (1.0 - shrinkage) * covariance_eigenvalue_bound(centred, trace) + shrinkage * *high;
    if (!(lower > 0.0) || !std::isfinite(upper)) return std::nullopt;
    const double disturbance = kGrowthAllowance * static_cast<double>(n) * static_cast<double>(n) * kEpsilon * (upper / lower);
    if (!(disturbance <= 0.5)) return std::nullopt;
    if (!elimination_keeps_pivots(lower, *high, n)) return std::nullopt;
    if (!elimination_keeps_pivots((1.0 - disturbance) / upper, 3.0 * layout->largest_column_norm / lower, m)) {
        return std::nullopt;
    }

    // G = U' X (a x T): aggregate k's centred residuals minus those of its summing row.
    Matrix spread(a, static_cast<Eigen::Index>(t_count));
    for (Eigen::Index k = 0; k < a; ++k) {
        const std::uint64_t node = layout->aggregates[static_cast<std::size_t>(k)];
        spread.row(k) = centred.row(static_cast<Eigen::Index>(node));
        for (const SummingEntry& entry : hierarchy.summing_rows()[node].entries) {
            spread.row(k) -= entry.weight * centred.row(static_cast<Eigen::Index>(bottom[entry.column]));
        }
    }
    // K = U' W U = alpha G G' + lambda U' diag(C) U, alpha = (1 - lambda) / (T - 1).
    const double alpha = (1.0 - shrinkage) / divisor;
    Matrix system = alpha * (spread * spread.transpose());
    for (Eigen::Index k = 0; k < a; ++k) system(k, k) += shrinkage * diagonal[layout->aggregates[static_cast<std::size_t>(k)]];
    for (std::size_t column = 0; column < m; ++column) {
        add_bottom_variance(layout->containing[column], shrinkage * diagonal[bottom[column]], system);
    }
    const std::optional<Matrix> solution = solve_aggregate_system(system, incoherence(hierarchy, *layout, forecasts));
    if (!solution) return std::nullopt;

    // b = y_b - (W U)_b z, with (W U)_b row c = alpha x_c G' - lambda C_cc (weights of the
    // aggregates holding c).
    const Matrix spread_solution = spread.transpose() * *solution;  // T x H
    std::vector<double> result(m * steps);
    Eigen::Matrix<double, 1, Eigen::Dynamic> shared(static_cast<Eigen::Index>(steps));
    for (std::size_t column = 0; column < m; ++column) {
        double* out = result.data() + column * steps;
        const std::vector<double>& own = forecasts[bottom[column]];
        shared.noalias() = centred.row(static_cast<Eigen::Index>(bottom[column])) * spread_solution;
        for (std::size_t step = 0; step < steps; ++step) out[step] = own[step] - alpha * shared[static_cast<Eigen::Index>(step)];
        add_aggregate_shares(layout->containing[column], *solution, shrinkage * diagonal[bottom[column]], out);
    }
    if (!all_finite(result)) return std::nullopt;
    return result;
}

}  // namespace ferrolinde::core
