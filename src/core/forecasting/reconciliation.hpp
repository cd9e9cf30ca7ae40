#pragma once

// Hierarchical reconciliation: base forecasts made independently for every node of a hierarchy
// are replaced, for every horizon step, by S x b with b a reconciled bottom vector chosen by the
// method: the bottom forecasts themselves (bottom-up), the generalised least-squares projection
// (ols, wls, min_trace), or a share of upper forecasts (top-down, middle-out). Forecast rows hold
// one row of horizon values per node, in node order; so does the result.
//
// The large product S x bottom vectors for all steps runs on the accelerator's dense operation, in
// 32-bit floats, when the reconciler's selected backend is not "cpu", the product reaches 16384
// multiply-adds, S fits the memory budget (normal_equations.hpp) and every sum fits 32-bit floats;
// otherwise every step runs on the processor in 64-bit floats, with its sums in a fixed order.
//
// ols, wls and min_trace never form an n x n matrix: they go through the tree and the aggregates
// (aggregate_projection.hpp). Every solve refuses a system whose answer cannot be trusted to about
// 1e-6 ("reconciliation normal equations are singular"), a result beyond the range of 64-bit floats
// is refused ("reconciled values overflow the range of 64-bit floats"), and the long loops look for
// a stop request (base/interrupt.hpp).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "core/forecasting/hierarchy.hpp"

namespace ferrolinde::core {

using ForecastRows = std::vector<std::vector<double>>;

struct HierarchyReconciler {
    ForecastHierarchy hierarchy;
    accelerator::BackendSelection backend;  // for the dense operation
    ReconciliationMethod method;

    // Selects the backend for the dense operation (absent name: automatic choice); a refused
    // selection is CoreError::InvalidInput with the accelerator's message.
    static HierarchyReconciler create(ForecastHierarchy hierarchy, ReconciliationMethod method,
                                      std::optional<std::string_view> backend);
};

// The reconciled rows (one per node, as many steps as the base forecasts).
ForecastRows reconcile_hierarchy(const HierarchyReconciler& reconciler, const ForecastRows& forecasts);

// Row count, then a non-empty first row, then per row its length and its values (finite).
void validate_forecast_rows(const ForecastRows& rows, std::size_t expected_rows);

// The base forecasts of the bottom nodes at step `step`, by bottom column.
std::vector<double> bottom_values_at(const HierarchyReconciler& reconciler, const ForecastRows& forecasts,
                                     std::size_t step);

// S x bottom vector for each step: row k of the result holds node k's values for every step.
ForecastRows aggregate_bottom_horizons(const HierarchyReconciler& reconciler, const ForecastRows& bottom_vectors);

// The generalised least-squares projection with W = diag(variances), one positive variance per node,
// computed on the tree (aggregate_projection.hpp): no normal matrix, so never refused as singular.
// Variances more than 1e300 apart are refused (their ratios underflow).
ForecastRows reconcile_weighted_least_squares(const HierarchyReconciler& reconciler, const ForecastRows& forecasts,
                                              std::span<const double> variances);

// --- Allocation ---------------------------------------------------------------------------

// The basis as proportions of its sum (finite, non-negative values with a positive finite sum).
std::vector<double> check_allocation_bases(std::span<const double> basis);

// Moves the base values toward `target_total` by `gamma`: the target shared in proportion to the
// basis (the positive parts for a non-negative target, the values themselves for a negative one),
// blended with the base values.
std::vector<double> proportional_total_reconciliation(std::span<const double> base_values, double target_total,
                                                      double gamma);

// The top-down and middle-out branches of reconcile_hierarchy (forecasts already validated).
ForecastRows reconcile_top_down(const HierarchyReconciler& reconciler, const ForecastRows& forecasts);
ForecastRows reconcile_middle_out(const HierarchyReconciler& reconciler, const ForecastRows& forecasts,
                                  std::uint64_t level);

}  // namespace ferrolinde::core
