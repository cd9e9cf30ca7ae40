/*
 * Turns base forecast rows (one row of horizon values per node) into reconciled rows by choosing a
 * bottom vector for each horizon step and multiplying it through the summing rows.
 * reconcile_hierarchy validates the rows, then dispatches on the method variant. Bottom-up reads
 * the bottom nodes' own values. Ols and wls project on the tree with unit or given variances, and
 * min_trace projects through the aggregates with the node residuals and a shrinkage. Top-down and
 * middle-out have their own functions. Bottom-up, ols, wls and min_trace all end in
 * aggregate_bottom_horizons, which tries the accelerator's dense product first and falls back to
 * the processor step by step.
 */
#include "core/forecasting/reconciliation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "accelerator/error.hpp"
#include "accelerator/operations.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/saturating.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/aggregate_projection.hpp"
#include "core/forecasting/normal_equations.hpp"

namespace ferrolinde::core {

namespace {

// The dense product pays for its transfers only from this many multiply-adds on.
constexpr std::uint64_t kAcceleratedMinimum = 16384;
// The widest spread of wls variances the tree passes carry without underflow.
constexpr double kVarianceRatioLimit = 1e300;

// True only when a backend other than "cpu" was selected and the work reaches the threshold; for
// example 10 steps x 4 bottom x 7 nodes is 280 multiply-adds and stays on the processor.
bool accelerated(const HierarchyReconciler& reconciler, std::uint64_t work) {
    return reconciler.backend.selected != "cpu" && work >= kAcceleratedMinimum;
}

// One call of the dense operation; an accelerator failure is invalid input with its message.
std::vector<std::vector<float>> dense_product(const accelerator::BackendSelection& backend,
                                              const std::vector<std::vector<float>>& inputs,
                                              const std::vector<float>& weights, std::size_t outputs) {
    // The dense layer adds one bias per output; all zeros leave the plain product of inputs and
    // weights.
    const std::vector<float> biases(outputs, 0.0f);
    try {
        return accelerator::dispatch_dense_layer(backend, inputs, weights, biases);
    } catch (const accelerator::AcceleratorError& error) {
        throw_invalid_input(error.message());
    }
}

// Bottom rows (m rows of H steps, row-major) as the H bottom vectors.
ForecastRows bottom_rows_as_vectors(const std::vector<double>& rows, std::size_t m) {
    // The flat rows hold m bottom rows of `steps` values back to back. For example, m = 2 and 6
    // values give 3 steps, and vectors[1][1] is rows[1 * 3 + 1] = rows[4]. An m of zero gives no
    // steps instead of a division by zero.
    const std::size_t steps = m == 0 ? 0 : rows.size() / m;
    ForecastRows vectors(steps, std::vector<double>(m));
    for (std::size_t column = 0; column < m; ++column) {
        for (std::size_t step = 0; step < steps; ++step) vectors[step][column] = rows[column * steps + step];
    }
    return vectors;
}

ForecastRows reconcile_bottom_up(const HierarchyReconciler& reconciler, const ForecastRows& forecasts) {
    // front() is safe here: reconcile_hierarchy has already validated a non-empty first row, whose
    // length is the step count.
    const std::size_t steps = forecasts.front().size();
    ForecastRows bottom_vectors;
    bottom_vectors.reserve(steps);
    for (std::size_t step = 0; step < steps; ++step) bottom_vectors.push_back(bottom_values_at(reconciler, forecasts, step));
    return aggregate_bottom_horizons(reconciler, bottom_vectors);
}

ForecastRows reconcile_min_trace(const HierarchyReconciler& reconciler, const ForecastRows& forecasts,
                                 const MinTraceReconciliation& method) {
    const ForecastHierarchy& hierarchy = reconciler.hierarchy;
    const double shrinkage = method.shrinkage;
    // The negated checks also refuse NaN, which fails every comparison.
    if (!std::isfinite(shrinkage) || shrinkage < 0.0 || shrinkage > 1.0) {
        throw_invalid_input("MinT shrinkage must be finite and between 0 and 1");
    }
    const std::size_t n = hierarchy.node_count();
    const std::size_t m = hierarchy.bottom_count();
    // The residuals obey the same rules as forecasts: one row per node, equal lengths, finite
    // values.
    validate_forecast_rows(method.residuals, n);
    const std::size_t t_count = method.residuals.front().size();
    if (t_count < 2) throw_invalid_input("MinT residuals require at least two observations");
    refuse_residuals_without_variance(method.residuals);

    // The projection returns the bottom values flat, m rows of H steps, the layout
    // bottom_rows_as_vectors reads.
    std::vector<double> bottom = project_min_trace_through_aggregates(hierarchy, forecasts, method.residuals, shrinkage);
    return aggregate_bottom_horizons(reconciler, bottom_rows_as_vectors(bottom, m));
}

}  // namespace

HierarchyReconciler HierarchyReconciler::create(ForecastHierarchy hierarchy, ReconciliationMethod method,
                                                std::optional<std::string_view> backend) {
    accelerator::BackendSelection selection;
    try {
        // An AcceleratorError is converted to invalid input carrying the accelerator's message, so
        // callers see a single error kind.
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
    // When zero rows are expected and none are given, the counts agree, so this line is what
    // refuses the empty input.
    if (rows.empty()) throw_invalid_input("forecasts must contain at least one row");
    if (rows.front().empty()) throw_invalid_input("forecasts must contain at least one horizon");
    const std::size_t width = rows.front().size();
    for (const std::vector<double>& row : rows) {
        if (row.size() != width) throw_invalid_input("all forecast rows must have the same horizon length");
        for (const double value : row) {
            // Every node's values are checked, not only the bottom ones, before any method runs.
            if (!std::isfinite(value)) throw_invalid_input("forecasts must contain only finite values");
        }
    }
}

std::vector<double> bottom_values_at(const HierarchyReconciler& reconciler, const ForecastRows& forecasts,
                                     std::size_t step) {
    // bottom() lists the node indices of the bottom nodes in bottom-column order; `step` must be
    // below the row width.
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
    // The result is transposed relative to the input: one row per node, one column per step.
    ForecastRows result(n, std::vector<double>(steps));
    // The accelerator takes S as a dense m x n matrix; one that would not fit the budget stays
    // sparse on the processor.
    if (accelerated(reconciler, base::saturating_product({steps, m, n})) && fits_reconciliation_budget(n, 1, reconciliation_memory_budget())) {
        // One float row of m bottom values per step; narrowing to 32-bit floats keeps only about
        // seven significant digits.
        std::vector<std::vector<float>> inputs(steps, std::vector<float>(m));
        for (std::size_t step = 0; step < steps; ++step) {
            FL_ENSURE(bottom_vectors[step].size() == m, "bottom vector of a wrong length");
            for (std::size_t column = 0; column < m; ++column) inputs[step][column] = static_cast<float>(bottom_vectors[step][column]);
        }
        // Row-major m x n: weights[column * n + node] holds S[node][column], so the layer maps an
        // m-vector to n outputs. For example, a total node 0 over bottom columns 0 and 1 sets
        // weights[0] and weights[n]. Entries not listed in any summing row stay 0.
        std::vector<float> weights(m * n, 0.0f);
        for (const SummingRow& row : hierarchy.summing_rows()) {
            for (const SummingEntry& entry : row.entries) weights[entry.column * n + row.node] = static_cast<float>(entry.weight);
        }
        const auto outputs = dense_product(reconciler.backend, inputs, weights, n);
        // A single non-finite output discards the whole accelerated result; the processor loop
        // below then rewrites every cell.
        bool finite = true;
        for (std::size_t step = 0; step < steps; ++step) {
            for (std::size_t node = 0; node < n; ++node) {
                result[node][step] = static_cast<double>(outputs[step][node]);
                finite = finite && std::isfinite(result[node][step]);
            }
        }
        // Sums beyond the range of 32-bit floats are the processor's to compute (or refuse).
        if (finite) return result;
    }
    for (std::size_t step = 0; step < steps; ++step) {
        // The interrupt is checked once per step, so a stop request ends the work between steps.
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
    // Turns the flat bottom rows into per-step vectors, then sums them up the hierarchy like the
    // other projection methods.
    return aggregate_bottom_horizons(reconciler, bottom_rows_as_vectors(bottom, reconciler.hierarchy.bottom_count()));
}

ForecastRows reconcile_hierarchy(const HierarchyReconciler& reconciler, const ForecastRows& forecasts) {
    const std::size_t n = reconciler.hierarchy.node_count();
    validate_forecast_rows(forecasts, n);
    // Each alternative is chosen at compile time. The final branch takes the remaining
    // alternative, which must be MinTraceReconciliation to match reconcile_min_trace's parameter.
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
                // Ols is wls with every variance equal to one; equal variances pass the ratio
                // rule, so that check is skipped.
                const std::vector<double> ones(n, 1.0);
                return reconcile_weighted_least_squares(reconciler, forecasts, ones);
            } else if constexpr (std::is_same_v<Method, WlsReconciliation>) {
                if (method.variances.size() != n) {
                    throw_invalid_input(
                        fmt::format("expected {} reconciliation variances, got {}", n, method.variances.size()));
                }
                // Starting at infinity and zero lets the first variance set both bounds.
                double smallest = std::numeric_limits<double>::infinity();
                double largest = 0.0;
                for (const double variance : method.variances) {
                    // Zero and negative variances are refused here, as are infinities and NaN,
                    // before any ratio is taken.
                    if (!std::isfinite(variance) || !(variance > 0.0)) {
                        throw_invalid_input("reconciliation variances must be finite and positive");
                    }
                    smallest = std::min(smallest, variance);
                    largest = std::max(largest, variance);
                }
                // Scaled by a power of two, the largest lies in [0.5, 1); the smallest must then still
                // be a normal float with room for the products of the tree passes.
                if (largest / kVarianceRatioLimit > smallest) {
                    // For example, variances of 1e-10 and 1e291 give 1e291 / 1e300 = 1e-9, which
                    // exceeds 1e-10, so the input is refused.
                    throw_invalid_input(fmt::format(
                        "reconciliation variances from {} to {} differ by more than a factor of 1e300", smallest, largest));
                }
                return reconcile_weighted_least_squares(reconciler, forecasts, method.variances);
            } else {
                return reconcile_min_trace(reconciler, forecasts, method);
            }
        },
        reconciler.method);
}

}  // namespace ferrolinde::core
