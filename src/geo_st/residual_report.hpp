#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geo_st/csr_adjacency.hpp"

namespace ferrolinde::geo_st {

struct HorizonResidualMetrics {
    std::uint64_t horizon = 0;  // the forecast step, counted from 1
    double mae = 0.0;
    double rmse = 0.0;
    double wape = 0.0;
    bool operator==(const HorizonResidualMetrics&) const = default;
};

struct NodeResidualMetrics {
    std::string node_id;
    double mae = 0.0;
    double rmse = 0.0;
    double wape = 0.0;
    bool operator==(const NodeResidualMetrics&) const = default;
};

struct GraphDistanceResidual {
    std::uint64_t distance = 0;  // hops from a source node
    double mean_abs_residual = 0.0;
    std::uint64_t count = 0;  // residuals averaged
    bool operator==(const GraphDistanceResidual&) const = default;
};

// The residual diagnostics of a graph backtest: by forecast step, by node, and by hop distance
// (one record per distance that has at least one sample, in increasing distance).
struct GraphBacktestDiagnostics {
    std::vector<HorizonResidualMetrics> by_horizon;
    std::vector<NodeResidualMetrics> by_node;
    std::vector<GraphDistanceResidual> graph_distance_residuals;
    bool operator==(const GraphBacktestDiagnostics&) const = default;
};

// `predicted` and `actual` are rows [step][node]; steps beyond the shorter list are ignored and
// every row holds at least N = len(node_ids) values. The distance group pairs each source s with
// every node i it reaches within fewer than N hops and adds |predicted - actual| of node i at
// every step to the bucket of that distance, so distance 0 holds every node once and a node
// reached from k sources counts k times in its bucket. Sums run in the order source, node, step.
GraphBacktestDiagnostics graph_residual_report(std::span<const std::vector<double>> predicted,
                                               std::span<const std::vector<double>> actual,
                                               std::span<const std::string> node_ids, const CsrAdjacency& adjacency);

}  // namespace ferrolinde::geo_st
