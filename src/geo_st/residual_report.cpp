/*
 * Builds the backtest residual report in three passes over the same prediction and actual rows:
 * one record per forecast step, one per node, and one per hop distance. Each record uses ErrorSums
 * to gather absolute, squared and actual magnitudes. The distance pass runs a breadth-first
 * HopSearch from every node in turn and pools the residuals of the nodes it reaches into buckets
 * indexed by hop count. Empty inputs give empty groups rather than failures.
 */
#include "geo_st/residual_report.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "geo_st/hop_distances.hpp"

namespace ferrolinde::geo_st {

namespace {

// Running sums for one group of residuals; MAE, RMSE and WAPE are all derived from these three
// totals.
struct ErrorSums {
    double absolute = 0.0;  // S: sum of |p - a|
    double squared = 0.0;   // Q: sum of (p - a)^2
    double actual = 0.0;    // A: sum of |a|

    void add(double predicted, double observed) {
        const double residual = predicted - observed;
        absolute += std::abs(residual);
        squared += residual * residual;
        actual += std::abs(observed);
    }
    // WAPE is 0 when the actuals sum to nothing (the forecast may still be wrong: see MAE).
    double wape() const { return actual > 0.0 ? absolute / actual : 0.0; }
};

}  // namespace

GraphBacktestDiagnostics graph_residual_report(std::span<const std::vector<double>> predicted,
                                               std::span<const std::vector<double>> actual,
                                               std::span<const std::string> node_ids, const CsrAdjacency& adjacency) {
    // Extra rows in the longer list are ignored rather than rejected.
    const std::size_t steps = std::min(predicted.size(), actual.size());
    const std::size_t nodes = node_ids.size();
    for (std::size_t step = 0; step < steps; ++step) {
        // Checked up front so that the node and distance passes can index [step][node] for every
        // node without bounds checks.
        FL_ENSURE(predicted[step].size() >= nodes && actual[step].size() >= nodes,
                  "residual rows must hold a value for every node");
    }
    GraphBacktestDiagnostics report;

    report.by_horizon.reserve(steps);
    for (std::size_t step = 0; step < steps; ++step) {
        const auto& p = predicted[step];
        const auto& a = actual[step];
        ErrorSums sums;
        for (std::size_t index = 0; index < std::min(p.size(), a.size()); ++index) sums.add(p[index], a[index]);
        // The sums cover the overlapping values, but the mean divides by p.size(), floored at 1.
        // Example: residuals 1 and -3 against actuals 2 and 4 give MAE 2, RMSE sqrt(5) ≈ 2.236 and
        // WAPE 4/6 ≈ 0.667.
        const auto count = static_cast<double>(std::max<std::size_t>(p.size(), 1));
        report.by_horizon.push_back(
            {step + 1, sums.absolute / count, std::sqrt(sums.squared / count), sums.wape()});
    }

    report.by_node.reserve(nodes);
    // With no steps the sums stay 0 and the floor of 1 reports 0 rather than NaN.
    const auto step_count = static_cast<double>(std::max<std::size_t>(steps, 1));
    for (std::size_t node = 0; node < nodes; ++node) {
        ErrorSums sums;
        for (std::size_t step = 0; step < steps; ++step) sums.add(predicted[step][node], actual[step][node]);
        report.by_node.push_back(
            {node_ids[node], sums.absolute / step_count, std::sqrt(sums.squared / step_count), sums.wape()});
    }

    // One breadth-first search per source, row by row: the N x N matrix is never held.
    std::vector<double> bucket_sums(nodes, 0.0);
    std::vector<std::uint64_t> bucket_counts(nodes, 0);
    if (nodes > 0) {
        // One search object serves every source, so its buffers are reused across the N searches.
        HopSearch search(adjacency, nodes);
        for (std::size_t source = 0; source < nodes; ++source) {
            const auto hops = search.from(source);
            for (std::size_t node = 0; node < nodes; ++node) {
                const std::uint64_t distance = hops[node];
                // Valid hop counts lie in [0, N), so this test also keeps the bucket index in
                // range. A node a source cannot reach adds nothing for that source.
                if (distance >= nodes) continue;  // unreachable
                for (std::size_t step = 0; step < steps; ++step) {
                    bucket_sums[distance] += std::abs(predicted[step][node] - actual[step][node]);
                    ++bucket_counts[distance];
                }
            }
        }
    }
    // Buckets are visited in increasing distance, and empty ones are skipped. In a two-node graph
    // linked both ways with one step, distance 0 and distance 1 each hold 2 samples.
    for (std::size_t distance = 0; distance < nodes; ++distance) {
        if (bucket_counts[distance] == 0) continue;
        report.graph_distance_residuals.push_back(
            {distance, bucket_sums[distance] / static_cast<double>(bucket_counts[distance]), bucket_counts[distance]});
    }
    return report;
}

}  // namespace ferrolinde::geo_st
