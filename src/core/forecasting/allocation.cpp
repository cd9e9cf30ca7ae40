// Top-down and middle-out allocation, and the stand-alone proportional total reconciliation.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/core_error.hpp"
#include "core/forecasting/reconciliation.hpp"

namespace ferrolinde::core {

namespace {

constexpr const char* kProportionalOverflow = "proportional reconciliation values overflow the range of 64-bit floats";

}  // namespace

// Normalises a basis into shares by dividing each value by the basis total: {1, 3} gives sum 4 and
// shares {0.25, 0.75}. An empty basis, a negative or non-finite value, a zero total (all zeros) or
// a total that overflows to infinity is refused. The shares feed both top-down and middle-out
// allocation.
std::vector<double> check_allocation_bases(std::span<const double> basis) {
    if (basis.empty()) throw_invalid_input("reconciliation proportions require at least one value");
    for (const double value : basis) {
        if (!std::isfinite(value) || value < 0.0) {
            throw_invalid_input("top-down and middle-out allocation bases must be finite and nonnegative");
        }
    }
    double sum = -0.0;
    for (const double value : basis) sum += value;
    // The negated comparison also refuses a NaN sum, and it catches a sum of zeros, which comes
    // out as positive zero.
    if (!std::isfinite(sum) || !(sum > 0.0)) {
        throw_invalid_input("top-down and middle-out allocation bases must have a positive finite sum");
    }
    std::vector<double> proportions;
    proportions.reserve(basis.size());
    for (const double value : basis) proportions.push_back(value / sum);
    return proportions;
}

// Every step splits the single root's forecast in the proportions of the bottom forecasts at that
// step: a root of 10 over bottoms {1, 3} gives {2.5, 7.5}. The aggregates are then rebuilt from
// those bottom rows, and the number of steps is the root's row length.
ForecastRows reconcile_top_down(const HierarchyReconciler& reconciler, const ForecastRows& forecasts) {
    const std::vector<std::uint64_t> roots = reconciler.hierarchy.roots();
    if (roots.size() != 1) throw_invalid_input("top-down reconciliation requires exactly one hierarchy root");
    // Indexes the forecasts by root id, so the forecasts must have one row per node, in node
    // order.
    const std::vector<double>& root = forecasts[roots.front()];
    ForecastRows bottom_vectors;
    bottom_vectors.reserve(root.size());
    for (std::size_t step = 0; step < root.size(); ++step) {
        std::vector<double> shares = check_allocation_bases(bottom_values_at(reconciler, forecasts, step));
        for (double& share : shares) share *= root[step];
        bottom_vectors.push_back(std::move(shares));
    }
    return aggregate_bottom_horizons(reconciler, bottom_vectors);
}

// Each level node's forecast is split over the bottom columns listed in its summing row, weighted
// by those columns' own forecasts at the same step. The aggregates are then rebuilt from the
// bottom rows.
ForecastRows reconcile_middle_out(const HierarchyReconciler& reconciler, const ForecastRows& forecasts,
                                  std::uint64_t level) {
    const ForecastHierarchy& hierarchy = reconciler.hierarchy;
    const std::vector<std::uint64_t> level_nodes = hierarchy.nodes_at_level(level);
    if (level_nodes.empty()) throw_invalid_input(fmt::format("hierarchy has no nodes at middle-out level {}", level));
    // The first forecast row sets the number of steps for every node.
    const std::size_t steps = forecasts.front().size();
    ForecastRows bottom_vectors;
    bottom_vectors.reserve(steps);
    std::vector<double> basis;
    for (std::size_t step = 0; step < steps; ++step) {
        // Columns under no level node (leaves above the level) stay 0.
        std::vector<double> allocated(hierarchy.bottom_count(), 0.0);
        const std::vector<double> bottom = bottom_values_at(reconciler, forecasts, step);
        for (const std::uint64_t node : level_nodes) {
            const std::vector<SummingEntry>& entries = hierarchy.summing_rows()[node].entries;
            // One buffer is reused for every node's basis, so it must be cleared before each fill.
            basis.clear();
            for (const SummingEntry& entry : entries) basis.push_back(bottom[entry.column]);
            const std::vector<double> proportions = check_allocation_bases(basis);
            const double total = forecasts[node][step];
            for (std::size_t index = 0; index < entries.size(); ++index) {
                allocated[entries[index].column] = total * proportions[index];
            }
        }
        bottom_vectors.push_back(std::move(allocated));
    }
    return aggregate_bottom_horizons(reconciler, bottom_vectors);
}

// Blends a proportional allocation of target_total, weighted by gamma, with the unchanged base
// values, weighted by 1 - gamma. Only gamma 1 makes the result add up to the target.
std::vector<double> proportional_total_reconciliation(std::span<const double> base_values, double target_total,
                                                      double gamma) {
    if (base_values.empty()) throw_invalid_input("proportional reconciliation requires at least one base value");
    if (!std::isfinite(target_total)) throw_invalid_input("proportional reconciliation target total must be finite");
    if (!std::isfinite(gamma) || gamma < 0.0 || gamma > 1.0) {
        throw_invalid_input("proportional reconciliation gamma must be finite and between 0 and 1");
    }
    for (const double value : base_values) {
        if (!std::isfinite(value)) throw_invalid_input("proportional reconciliation base values must be finite");
    }
    // A non-negative total is shared among the positive values only; a negative one keeps the signs.
    std::vector<double> basis;
    basis.reserve(base_values.size());
    // Example with base {2, -1, 3}, target 10 and gamma 1: the basis is {2, 0, 3}, the sum 5, the
    // scale 2, and the result {4, 0, 6}. With gamma 0.5 the result is {3, -0.5, 4.5}.
    for (const double value : base_values) basis.push_back(target_total >= 0.0 ? std::max(value, 0.0) : value);
    double sum = -0.0;
    for (const double value : basis) sum += value;
    // The zero-sum test uses a fixed absolute threshold, whatever the scale of the values.
    if (std::abs(sum) <= 1e-12) {
        throw_invalid_input(
            "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero");
    }
    // A sum, a scale or a share beyond the range of 64-bit floats would come back as infinities,
    // zeros or NaN presented as an allocation.
    const double scale = target_total / sum;
    if (!std::isfinite(sum) || !std::isfinite(scale)) throw_invalid_input(kProportionalOverflow);
    std::vector<double> result;
    result.reserve(base_values.size());
    for (std::size_t index = 0; index < base_values.size(); ++index) {
        result.push_back(basis[index] * scale * gamma + base_values[index] * (1.0 - gamma));
        // A finite scale can still overflow in the product or the blend, so every result value is
        // checked on its own.
        if (!std::isfinite(result.back())) throw_invalid_input(kProportionalOverflow);
    }
    return result;
}

}  // namespace ferrolinde::core
