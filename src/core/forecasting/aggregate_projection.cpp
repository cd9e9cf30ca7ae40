#include "core/forecasting/aggregate_projection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <Eigen/Core>

#include "base/interrupt.hpp"
#include "core/forecasting/normal_equations.hpp"

namespace ferrolinde::core {

namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// Nodes per look for a stop request in the passes over the tree.
constexpr std::size_t kNodesPerInterruptCheck = 4096;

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

void check_interrupt_at_node(std::size_t index) {
    if (index % kNodesPerInterruptCheck == 0) base::check_interrupt();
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

// Aggregates in node order, and for every bottom column the aggregates whose summing row holds it.
struct AggregateLayout {
    std::vector<std::uint64_t> aggregates;
    std::vector<std::vector<std::pair<std::size_t, double>>> containing;  // (aggregate, weight)
};

AggregateLayout aggregate_layout(const ForecastHierarchy& hierarchy) {
    AggregateLayout layout;
    layout.containing.resize(hierarchy.bottom_count());
    const std::vector<SummingRow>& rows = hierarchy.summing_rows();
    for (std::size_t node = 0; node < hierarchy.node_count(); ++node) {
        if (hierarchy.bottom_column(node)) continue;
        const std::size_t index = layout.aggregates.size();
        layout.aggregates.push_back(node);
        for (const SummingEntry& entry : rows[node].entries) layout.containing[entry.column].emplace_back(index, entry.weight);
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

// sum over the aggregates holding column c of scale x weight x z_k[step], for every step, into `out`.
void add_aggregate_shares(const std::vector<std::pair<std::size_t, double>>& members, const Matrix& solution,
                          double scale, double* out) {
    const Eigen::Index steps = solution.cols();
    for (const auto& [aggregate, weight] : members) {
        const double* z = solution.row(static_cast<Eigen::Index>(aggregate)).data();
        const double factor = scale * weight;
        for (Eigen::Index step = 0; step < steps; ++step) out[step] += factor * z[step];
    }
}

// alpha L R' by blocks of rows of L, looking for a stop request between blocks: the products grow
// with the square of the smaller side of the residuals and may take long.
Matrix scaled_product(double alpha, const Matrix& left, const Matrix& right_transposed) {
    constexpr Eigen::Index kBlock = 256;
    Matrix out(left.rows(), right_transposed.rows());
    for (Eigen::Index first = 0; first < left.rows(); first += kBlock) {
        base::check_interrupt();
        const Eigen::Index count = std::min(kBlock, left.rows() - first);
        out.middleRows(first, count).noalias() = alpha * (left.middleRows(first, count) * right_transposed.transpose());
    }
    return out;
}

// X^-1 B through the reconciliation's solver (relative singularity test), for a square X.
Matrix solve_dense(const Matrix& system, const Matrix& rhs) {
    const auto order = static_cast<std::size_t>(system.rows());
    std::vector<double> values(system.data(), system.data() + system.size());
    std::vector<double> solution(rhs.data(), rhs.data() + rhs.size());
    ReconciliationLu::factor(std::move(values), order).solve(solution, static_cast<std::size_t>(rhs.cols()));
    return Eigen::Map<const Matrix>(solution.data(), rhs.rows(), rhs.cols());
}

// Centred residual rows (means summed from -0.0 in order) and the sample variances, each summed from
// the t = 0 term in order, as the dense route sums them.
struct CentredResiduals {
    Matrix centred;
    std::vector<double> variances;
};

CentredResiduals centre(const std::vector<std::vector<double>>& residuals) {
    const std::size_t n = residuals.size();
    const std::size_t t_count = residuals.front().size();
    const double divisor = static_cast<double>(t_count - 1);
    CentredResiduals out{Matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(t_count)), std::vector<double>(n)};
    for (std::size_t node = 0; node < n; ++node) {
        check_interrupt_at_node(node);
        const std::vector<double>& row = residuals[node];
        double sum = -0.0;
        for (const double value : row) sum += value;
        const double mean = sum / static_cast<double>(t_count);
        double* x = out.centred.row(static_cast<Eigen::Index>(node)).data();
        for (std::size_t t = 0; t < t_count; ++t) x[t] = row[t] - mean;
        double square = x[0] * x[0];
        for (std::size_t t = 1; t < t_count; ++t) square += x[t] * x[t];
        out.variances[node] = square / divisor;
    }
    return out;
}

}  // namespace

void refuse_residuals_without_variance(const std::vector<std::vector<double>>& residuals) {
    for (std::size_t node = 0; node < residuals.size(); ++node) {
        check_interrupt_at_node(node);
        const std::vector<double>& row = residuals[node];
        double sum = -0.0;
        double largest = 0.0;
        for (const double value : row) {
            sum += value;
            largest = std::max(largest, std::abs(value));
        }
        const double mean = sum / static_cast<double>(row.size());
        const double rounding = 8.0 * static_cast<double>(row.size()) * kEpsilon * largest;
        const bool flat = std::all_of(row.begin(), row.end(), [&](double value) { return std::abs(value - mean) <= rounding; });
        if (flat) throw_reconciliation_singular();
    }
}

std::vector<double> project_weighted_on_tree(const ForecastHierarchy& hierarchy,
                                             const std::vector<std::vector<double>>& forecasts,
                                             std::span<const double> variances) {
    const std::size_t n = hierarchy.node_count();
    const std::size_t steps = forecasts.front().size();
    std::vector<double> values(n * steps);
    for (std::size_t node = 0; node < n; ++node) std::copy(forecasts[node].begin(), forecasts[node].end(), &values[node * steps]);
    const TreeProjection projection = project_on_tree(hierarchy, parents_first(hierarchy), values, steps, variances);
    const std::vector<std::uint64_t>& bottom = hierarchy.bottom();
    std::vector<double> result(bottom.size() * steps);
    for (std::size_t column = 0; column < bottom.size(); ++column) {
        const double* fitted = &projection.fitted[bottom[column] * steps];
        std::copy(fitted, fitted + steps, &result[column * steps]);
    }
    return result;
}

std::vector<double> project_min_trace_through_aggregates(const ForecastHierarchy& hierarchy,
                                                         const std::vector<std::vector<double>>& forecasts,
                                                         const std::vector<std::vector<double>>& residuals,
                                                         double shrinkage) {
    const std::vector<std::uint64_t>& bottom = hierarchy.bottom();
    const std::size_t n = hierarchy.node_count();
    const std::size_t m = bottom.size();
    const std::size_t t_count = residuals.front().size();
    const std::size_t steps = forecasts.front().size();
    const CentredResiduals sample = centre(residuals);
    std::vector<double> shrunk(n);  // lambda D
    for (std::size_t node = 0; node < n; ++node) shrunk[node] = shrinkage * sample.variances[node];
    // With a shrinkage of 1, W is diagonal: the weighted projection itself.
    if (shrinkage == 1.0) return project_weighted_on_tree(hierarchy, forecasts, shrunk);

    const AggregateLayout layout = aggregate_layout(hierarchy);
    const auto a = static_cast<Eigen::Index>(layout.aggregates.size());
    const auto t_index = static_cast<Eigen::Index>(t_count);
    const auto h_index = static_cast<Eigen::Index>(steps);
    const double alpha = (1.0 - shrinkage) / static_cast<double>(t_count - 1);

    // G = U' X (a x T): aggregate k's centred residuals minus those of its summing row.
    Matrix spread(a, t_index);
    for (Eigen::Index k = 0; k < a; ++k) {
        check_interrupt_at_node(static_cast<std::size_t>(k));
        const std::uint64_t node = layout.aggregates[static_cast<std::size_t>(k)];
        spread.row(k) = sample.centred.row(static_cast<Eigen::Index>(node));
        for (const SummingEntry& entry : hierarchy.summing_rows()[node].entries) {
            spread.row(k) -= entry.weight * sample.centred.row(static_cast<Eigen::Index>(bottom[entry.column]));
        }
    }

    // z = (B + alpha G G')^-1 U' y.
    Matrix solution;
    if (a <= t_index) {
        // The a x a system itself: K = alpha G G' + lambda (D_a + A D_b A').
        check_reconciliation_budget(static_cast<std::uint64_t>(a), 2, reconciliation_memory_budget());
        Matrix system = scaled_product(alpha, spread, spread);
        for (Eigen::Index k = 0; k < a; ++k) system(k, k) += shrunk[layout.aggregates[static_cast<std::size_t>(k)]];
        for (std::size_t column = 0; column < m; ++column) add_bottom_variance(layout.containing[column], shrunk[bottom[column]], system);
        solution = solve_dense(system, incoherence(hierarchy, layout, forecasts));
    } else {
        // B^-1 U' y and B^-1 G from one pair of tree passes with the variances lambda D (the
        // aggregates' inputs G beside their forecasts, the bottom nodes' inputs zero beside
        // theirs), then z = B^-1 r - alpha B^-1 G (I + alpha G' B^-1 G)^-1 G' B^-1 r.
        check_reconciliation_budget(t_count, 2, reconciliation_memory_budget());
        const std::size_t columns = steps + t_count;
        std::vector<double> values(n * columns, 0.0);
        for (std::size_t node = 0; node < n; ++node) std::copy(forecasts[node].begin(), forecasts[node].end(), &values[node * columns]);
        for (Eigen::Index k = 0; k < a; ++k) {
            const std::uint64_t node = layout.aggregates[static_cast<std::size_t>(k)];
            std::copy(spread.row(k).data(), spread.row(k).data() + t_count, &values[node * columns + steps]);
        }
        const TreeProjection projection = project_on_tree(hierarchy, parents_first(hierarchy), values, columns, shrunk);
        Matrix base(a, h_index);      // B^-1 r
        Matrix through(a, t_index);   // B^-1 G
        for (Eigen::Index k = 0; k < a; ++k) {
            const double* z = &projection.multipliers[layout.aggregates[static_cast<std::size_t>(k)] * columns];
            std::copy(z, z + steps, base.row(k).data());
            std::copy(z + steps, z + columns, through.row(k).data());
        }
        Matrix capacitance = scaled_product(alpha, spread.transpose(), through.transpose());
        capacitance.diagonal().array() += 1.0;
        const Matrix correction = solve_dense(capacitance, spread.transpose() * base);
        solution = base - alpha * (through * correction);
    }
    base::check_interrupt();

    // b = y_b - (W U)_b z, with (W U)_b row c = alpha x_c G' - lambda D_c (weights of the
    // aggregates holding c).
    const Matrix spread_solution = spread.transpose() * solution;  // T x H
    std::vector<double> result(m * steps);
    Eigen::Matrix<double, 1, Eigen::Dynamic> shared(h_index);
    for (std::size_t column = 0; column < m; ++column) {
        check_interrupt_at_node(column);
        double* out = result.data() + column * steps;
        const std::vector<double>& own = forecasts[bottom[column]];
        shared.noalias() = sample.centred.row(static_cast<Eigen::Index>(bottom[column])) * spread_solution;
        for (std::size_t step = 0; step < steps; ++step) out[step] = own[step] - alpha * shared[static_cast<Eigen::Index>(step)];
        add_aggregate_shares(layout.containing[column], solution, shrunk[bottom[column]], out);
    }
    return result;
}

}  // namespace ferrolinde::core
