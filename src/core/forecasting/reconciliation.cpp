#include "core/forecasting/reconciliation.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/aggregate_projection.hpp"
#include "core/forecasting/normal_equations.hpp"

namespace ferrolinde::core {

namespace {

// The dense product pays for its transfers only from this many multiply-adds on.
constexpr std::uint64_t kAcceleratedMinimum = 16384;
// Rows of a normal matrix, covariance or precision product per parallel chunk.
constexpr std::size_t kRowGrain = 16;
// The n x n matrices the dense minimum-trace route holds at once: the covariance, the shrunk
// covariance (or its factor) and the precision.
constexpr std::uint64_t kDenseRouteMatrices = 3;

// A row-major matrix in one vector.
struct Dense {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<double> values;

    Dense(std::size_t row_count, std::size_t column_count)
        : rows(row_count), columns(column_count), values(row_count * column_count, 0.0) {}
    double* row(std::size_t index) { return values.data() + index * columns; }
    const double* row(std::size_t index) const { return values.data() + index * columns; }
};

// a * b * c as a product of sizes, saturating: a product beyond 64 bits counts as large.
std::uint64_t workload(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t ab = 0;
    std::uint64_t abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return UINT64_MAX;
    return abc;
}

bool accelerated(const HierarchyReconciler& reconciler, std::uint64_t work) {
    return reconciler.backend.selected != "cpu" && work >= kAcceleratedMinimum;
}

// One call of the dense operation; an accelerator failure is invalid input with its message.
std::vector<std::vector<float>> dense_product(const accelerator::BackendSelection& backend,
                                              const std::vector<std::vector<float>>& inputs,
                                              const std::vector<float>& weights, std::size_t outputs) {
    const std::vector<float> biases(outputs, 0.0f);
    try {
        return accelerator::dispatch_dense_layer(backend, inputs, weights, biases);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
}

// For each bottom column, the nodes (in node order) whose summing row holds it, with the column's
// weight there. Lets the normal matrices be built one bottom row per task, each element still
// summed over the nodes in node order.
std::vector<std::vector<std::pair<std::uint64_t, double>>> column_members(const ForecastHierarchy& hierarchy) {
    std::vector<std::vector<std::pair<std::uint64_t, double>>> members(hierarchy.bottom_count());
    for (const SummingRow& row : hierarchy.summing_rows()) {
        for (const SummingEntry& entry : row.entries) members[entry.column].emplace_back(row.node, entry.weight);
    }
    return members;
}

// The m bottom vectors of the solution X (m rows of H values): vector h is column h.
ForecastRows columns_as_vectors(const Dense& solution) {
    ForecastRows vectors(solution.columns, std::vector<double>(solution.rows));
    for (std::size_t column = 0; column < solution.rows; ++column) {
        const double* line = solution.row(column);
        for (std::size_t step = 0; step < solution.columns; ++step) vectors[step][column] = line[step];
    }
    return vectors;
}

// Bottom rows (m rows of H steps, row-major) as the H bottom vectors.
ForecastRows bottom_rows_as_vectors(std::vector<double> rows, std::size_t m) {
    Dense solution(0, 0);
    solution.rows = m;
    solution.columns = m == 0 ? 0 : rows.size() / m;
    solution.values = std::move(rows);
    return columns_as_vectors(solution);
}

ForecastRows reconcile_bottom_up(const HierarchyReconciler& reconciler, const ForecastRows& forecasts) {
    const std::size_t steps = forecasts.front().size();
    ForecastRows bottom_vectors;
    bottom_vectors.reserve(steps);
    for (std::size_t step = 0; step < steps; ++step) bottom_vectors.push_back(bottom_values_at(reconciler, forecasts, step));
    return aggregate_bottom_horizons(reconciler, bottom_vectors);
}

// Centred residual rows: x[k][t] = residual[k][t] - mean_k, the mean summed from -0.0 in order.
Dense centred_residuals(const ForecastRows& residuals) {
    const std::size_t n = residuals.size();
    const std::size_t t_count = residuals.front().size();
    Dense centred(n, t_count);
    for (std::size_t node = 0; node < n; ++node) {
        const std::vector<double>& row = residuals[node];
        double sum = -0.0;
        for (const double value : row) sum += value;
        const double mean = sum / static_cast<double>(t_count);
        double* out = centred.row(node);
        for (std::size_t t = 0; t < t_count; ++t) out[t] = row[t] - mean;
    }
    return centred;
}

// The shrunk sample covariance W = C (1 - lambda) + diag(C) lambda, with C[i][j] the sum over t
// (from the t = 0 term, in order) of x_j[t] x_i[t], divided by T - 1.
Dense shrunk_covariance(const Dense& centred, double shrinkage) {
    const std::size_t n = centred.rows;
    const std::size_t t_count = centred.columns;
    const double divisor = static_cast<double>(t_count - 1);
    Dense covariance(n, n);
    base::parallel_for(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            base::check_interrupt();
            const double* xi = centred.row(i);
            for (std::size_t j = i; j < n; ++j) {
                const double* xj = centred.row(j);
                double sum = xj[0] * xi[0];
                for (std::size_t t = 1; t < t_count; ++t) sum += xj[t] * xi[t];
                const double c = sum / divisor;
                covariance.row(i)[j] = c;
                if (j != i) covariance.row(j)[i] = c;
            }
        }
    });
    Dense shrunk(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        const double diagonal = covariance.row(i)[i];
        for (std::size_t j = 0; j < n; ++j) {
            const double d = i == j ? diagonal : 0.0;
            shrunk.row(i)[j] = covariance.row(i)[j] * (1.0 - shrinkage) + d * shrinkage;
        }
    }
    return shrunk;
}

// z_h = P y_h for every step: row i of the result holds (P y_h)[i] for every h. On the processor
// each value is P[i][0] y_0[h] + P[i][1] y_1[h] + ... in that order.
Dense precision_times_forecasts(const HierarchyReconciler& reconciler, const Dense& precision,
                                const ForecastRows& forecasts) {
    const std::size_t n = precision.rows;
    const std::size_t steps = forecasts.front().size();
    Dense projected(n, steps);
    if (accelerated(reconciler, workload(steps, n, n))) {
        std::vector<std::vector<float>> inputs(steps, std::vector<float>(n));
        for (std::size_t node = 0; node < n; ++node) {
            for (std::size_t step = 0; step < steps; ++step) inputs[step][node] = static_cast<float>(forecasts[node][step]);
        }
        std::vector<float> weights(n * n);
        for (std::size_t input = 0; input < n; ++input) {
            for (std::size_t output = 0; output < n; ++output) {
                weights[input * n + output] = static_cast<float>(precision.row(output)[input]);
            }
        }
        const auto outputs = dense_product(reconciler.backend, inputs, weights, n);
        for (std::size_t step = 0; step < steps; ++step) {
            for (std::size_t node = 0; node < n; ++node) projected.row(node)[step] = static_cast<double>(outputs[step][node]);
        }
        return projected;
    }
    base::parallel_for(n, kRowGrain, [&](std::size_t begin, std::size_t end) {
        base::check_interrupt();
        for (std::size_t i = begin; i < end; ++i) {
            const double* p = precision.row(i);
            double* out = projected.row(i);
            const std::vector<double>& first = forecasts[0];
            for (std::size_t step = 0; step < steps; ++step) out[step] = p[0] * first[step];
            for (std::size_t k = 1; k < n; ++k) {
                const double weight = p[k];
                const double* y = forecasts[k].data();
                for (std::size_t step = 0; step < steps; ++step) out[step] += weight * y[step];
            }
        }
    });
    return projected;
}

ForecastRows reconcile_min_trace(const HierarchyReconciler& reconciler, const ForecastRows& forecasts,
                                 const MinTraceReconciliation& method) {
    const ForecastHierarchy& hierarchy = reconciler.hierarchy;
    const double shrinkage = method.shrinkage;
    if (!std::isfinite(shrinkage) || shrinkage < 0.0 || shrinkage > 1.0) {
        throw_invalid_input("MinT shrinkage must be finite and between 0 and 1");
    }
    const std::size_t n = hierarchy.node_count();
    const std::size_t m = hierarchy.bottom_count();
    validate_forecast_rows(method.residuals, n);
    const std::size_t t_count = method.residuals.front().size();
    if (t_count < 2) throw_invalid_input("MinT residuals require at least two observations");
    refuse_residuals_without_variance(method.residuals);

    // Unshrunk, W is the sample covariance itself, of rank at most T - 1: singular unless there are
    // more residual columns than nodes. Then it is no larger than the residuals, and the dense
    // route below decides. Shrunk, W is positive definite and the aggregate system serves, unless
    // the precision product belongs to the accelerator and its dense matrices fit the budget.
    if (shrinkage == 0.0) {
        if (t_count - 1 < n) throw_reconciliation_singular();
        check_reconciliation_budget(n, kDenseRouteMatrices, reconciliation_memory_budget());
    } else if (!accelerated(reconciler, workload(forecasts.front().size(), n, n)) ||
               !fits_reconciliation_budget(n, kDenseRouteMatrices, reconciliation_memory_budget())) {
        std::vector<double> bottom = project_min_trace_through_aggregates(hierarchy, forecasts, method.residuals, shrinkage);
        return aggregate_bottom_horizons(reconciler, bottom_rows_as_vectors(std::move(bottom), m));
    }

    // P = W^-1 from one factorisation of W.
    const Dense precision = [&] {
        Dense shrunk = shrunk_covariance(centred_residuals(method.residuals), shrinkage);
        Dense inverse(n, n);
        inverse.values = ReconciliationLu::factor(std::move(shrunk.values), n).inverse();
        return inverse;
    }();

    // M = S^T P S, element (a, b) summed over the node pairs (u, v) in node order, pairs with an
    // exactly zero precision skipped.
    const auto members = column_members(hierarchy);
    const std::vector<SummingRow>& rows = hierarchy.summing_rows();
    Dense normal(m, m);
    base::parallel_for(m, kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t a = begin; a < end; ++a) {
            base::check_interrupt();
            double* out = normal.row(a);
            for (const auto& [u, weight_a] : members[a]) {
                const double* p_row = precision.row(u);
                for (std::size_t v = 0; v < n; ++v) {
                    const double p = p_row[v];
                    if (p == 0.0) continue;
                    const double scaled = weight_a * p;
                    for (const SummingEntry& entry : rows[v].entries) out[entry.column] += scaled * entry.weight;
                }
            }
        }
    });

    // Right-hand sides S^T z_h for every step, then one factorisation of M for all of them.
    const Dense projected = precision_times_forecasts(reconciler, precision, forecasts);
    const std::size_t steps = projected.columns;
    Dense rhs(m, steps);
    for (const SummingRow& row : rows) {
        const double* z = projected.row(row.node);
        for (const SummingEntry& entry : row.entries) {
            double* out = rhs.row(entry.column);
            for (std::size_t step = 0; step < steps; ++step) out[step] += entry.weight * z[step];
        }
    }
    ReconciliationLu::factor(std::move(normal.values), m).solve(rhs.values, steps);
    return aggregate_bottom_horizons(reconciler, columns_as_vectors(rhs));
}

}  // namespace

HierarchyReconciler HierarchyReconciler::create(ForecastHierarchy hierarchy, ReconciliationMethod method,
                                                std::optional<std::string_view> backend) {
    accelerator::BackendSelection selection;
    try {
        selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
    return HierarchyReconciler{std::move(hierarchy), std::move(selection), std::move(method)};
}

void validate_forecast_rows(const ForecastRows& rows, std::size_t expected_rows) {
    if (rows.size() != expected_rows) {
        if (expected_rows == 0 && rows.empty()) throw_invalid_input("forecasts must contain at least one row");
        throw_invalid_input(fmt::format("expected {} forecast rows, got {}", expected_rows, rows.size()));
    }
    if (rows.empty()) throw_invalid_input("forecasts must contain at least one row");
    if (rows.front().empty()) throw_invalid_input("forecasts must contain at least one horizon");
    const std::size_t width = rows.front().size();
    for (const std::vector<double>& row : rows) {
        if (row.size() != width) throw_invalid_input("all forecast rows must have the same horizon length");
        for (const double value : row) {
            if (!std::isfinite(value)) throw_invalid_input("forecasts must contain only finite values");
        }
    }
}

std::vector<double> bottom_values_at(const HierarchyReconciler& reconciler, const ForecastRows& forecasts,
                                     std::size_t step) {
    const std::vector<std::uint64_t>& bottom = reconciler.hierarchy.bottom();
    std::vector<double> values;
    values.reserve(bottom.size());
    for (const std::uint64_t node : bottom) values.push_back(forecasts[node][step]);
    return values;
}

ForecastRows aggregate_bottom_horizons(const HierarchyReconciler& reconciler, const ForecastRows& bottom_vectors) {
    const ForecastHierarchy& hierarchy = reconciler.hierarchy;
    const std::size_t n = hierarchy.node_count();
    const std::size_t m = hierarchy.bottom_count();
    const std::size_t steps = bottom_vectors.size();
    ForecastRows result(n, std::vector<double>(steps));
    // The accelerator takes S as a dense m x n matrix; one that would not fit the budget stays
    // sparse on the processor.
    if (accelerated(reconciler, workload(steps, m, n)) && fits_reconciliation_budget(n, 1, reconciliation_memory_budget())) {
        std::vector<std::vector<float>> inputs(steps, std::vector<float>(m));
        for (std::size_t step = 0; step < steps; ++step) {
            FL_ENSURE(bottom_vectors[step].size() == m, "bottom vector of a wrong length");
            for (std::size_t column = 0; column < m; ++column) inputs[step][column] = static_cast<float>(bottom_vectors[step][column]);
        }
        std::vector<float> weights(m * n, 0.0f);
        for (const SummingRow& row : hierarchy.summing_rows()) {
            for (const SummingEntry& entry : row.entries) weights[entry.column * n + row.node] = static_cast<float>(entry.weight);
        }
        const auto outputs = dense_product(reconciler.backend, inputs, weights, n);
        for (std::size_t step = 0; step < steps; ++step) {
            for (std::size_t node = 0; node < n; ++node) result[node][step] = static_cast<double>(outputs[step][node]);
        }
        return result;
    }
    for (std::size_t step = 0; step < steps; ++step) {
        base::check_interrupt();
        const std::vector<double> values = hierarchy.aggregate_bottom(bottom_vectors[step]);
        for (std::size_t node = 0; node < n; ++node) result[node][step] = values[node];
    }
    return result;
}

ForecastRows reconcile_weighted_least_squares(const HierarchyReconciler& reconciler, const ForecastRows& forecasts,
                                              std::span<const double> variances) {
    // The projection computed on the tree: exact to rounding for any positive variances, so no
    // normal matrix is formed and none can be singular.
    std::vector<double> bottom = project_weighted_on_tree(reconciler.hierarchy, forecasts, variances);
    return aggregate_bottom_horizons(reconciler, bottom_rows_as_vectors(std::move(bottom), reconciler.hierarchy.bottom_count()));
}

ForecastRows reconcile_hierarchy(const HierarchyReconciler& reconciler, const ForecastRows& forecasts) {
    const std::size_t n = reconciler.hierarchy.node_count();
    validate_forecast_rows(forecasts, n);
    return std::visit(
        [&](const auto& method) -> ForecastRows {
            using Method = std::decay_t<decltype(method)>;
            if constexpr (std::is_same_v<Method, BottomUpReconciliation>) {
                return reconcile_bottom_up(reconciler, forecasts);
            } else if constexpr (std::is_same_v<Method, TopDownReconciliation>) {
                return reconcile_top_down(reconciler, forecasts);
            } else if constexpr (std::is_same_v<Method, MiddleOutReconciliation>) {
                return reconcile_middle_out(reconciler, forecasts, method.level);
            } else if constexpr (std::is_same_v<Method, OlsReconciliation>) {
                const std::vector<double> ones(n, 1.0);
                return reconcile_weighted_least_squares(reconciler, forecasts, ones);
            } else if constexpr (std::is_same_v<Method, WlsReconciliation>) {
                if (method.variances.size() != n) {
                    throw_invalid_input(
                        fmt::format("expected {} reconciliation variances, got {}", n, method.variances.size()));
                }
                for (const double variance : method.variances) {
                    if (!std::isfinite(variance) || !(variance > 0.0)) {
                        throw_invalid_input("reconciliation variances must be finite and positive");
                    }
                }
                return reconcile_weighted_least_squares(reconciler, forecasts, method.variances);
            } else {
                return reconcile_min_trace(reconciler, forecasts, method);
            }
        },
        reconciler.method);
}

}  // namespace ferrolinde::core
