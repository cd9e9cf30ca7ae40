/*
 * Checks graph_residual_report, which scores predicted against actual rows per horizon step and
 * per node (MAE, RMSE, WAPE). It also averages absolute residuals by graph distance from every
 * node along the adjacency. A perfect forecast, a hand-computed chain, zero actuals with no edges
 * and the compact JSON of a report are pinned.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/records_json.hpp"
#include "geo_st/residual_report.hpp"

namespace ferrolinde::geo_st {
namespace {

using Rows = std::vector<std::vector<double>>;

// Node names become the node_id of each per-node entry, in column order.
const std::vector<std::string> kNodes{"a", "b", "c"};
// 0 -> 1 -> 2.
const CsrAdjacency kChain{{0, 1, 2, 2}, {1, 2}, {1.0, 1.0}};

TEST(GraphResidualReport, PerfectForecastScoresZero) {
    const Rows actual{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
    const GraphBacktestDiagnostics report = graph_residual_report(actual, actual, kNodes, kChain);
    ASSERT_EQ(report.by_horizon.size(), 2u);
    for (const auto& step : report.by_horizon) {
        EXPECT_EQ(step.mae, 0.0);
        EXPECT_EQ(step.rmse, 0.0);
        EXPECT_EQ(step.wape, 0.0);
    }
    for (const auto& node : report.by_node) EXPECT_EQ(node.mae + node.rmse + node.wape, 0.0);
}

TEST(GraphResidualReport, HandComputedChain) {
    // The third predicted row has no actual partner and must be ignored.
    const Rows predicted{{2.0, 2.0, 0.0}, {4.0, 8.0, 6.0}, {9.0, 9.0, 9.0}};
    const Rows actual{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
    const GraphBacktestDiagnostics report = graph_residual_report(predicted, actual, kNodes, kChain);
    // Steps beyond the shorter list are ignored.
    ASSERT_EQ(report.by_horizon.size(), 2u);
    // Step 1 residuals are |2−1|, 0 and |0−3|: MAE 4/3, RMSE √(10/3), WAPE 4 over an actual total
    // of 6. Step 2's single residual of 3 gives MAE 1, RMSE √3, WAPE 3/15.
    EXPECT_EQ(report.by_horizon[0], (HorizonResidualMetrics{1, 4.0 / 3.0, std::sqrt(10.0 / 3.0), 4.0 / 6.0}));
    EXPECT_EQ(report.by_horizon[1], (HorizonResidualMetrics{2, 1.0, std::sqrt(3.0), 3.0 / 15.0}));
    ASSERT_EQ(report.by_node.size(), 3u);
    // Node a has residuals 1 and 0 and actuals 1 and 4: MAE 0.5, RMSE √0.5, WAPE 1/5. b (0, 3) and
    // c (3, 0) give 3/7 and 3/9.
    EXPECT_EQ(report.by_node[0], (NodeResidualMetrics{"a", 0.5, std::sqrt(0.5), 1.0 / 5.0}));
    EXPECT_EQ(report.by_node[1], (NodeResidualMetrics{"b", 1.5, std::sqrt(4.5), 3.0 / 7.0}));
    EXPECT_EQ(report.by_node[2], (NodeResidualMetrics{"c", 1.5, std::sqrt(4.5), 3.0 / 9.0}));
    // Node residual sums over the two steps: a 1, b 3, c 3. Distance 0: every node; distance 1:
    // b (from a) and c (from b); distance 2: c (from a).
    ASSERT_EQ(report.graph_distance_residuals.size(), 3u);
    // Counts are node-steps: distance 0 has 3 nodes × 2 steps = 6 and sum 1 + 3 + 3 = 7; distance
    // 1 has b and c, 4 cells, sum 6; distance 2 has c alone, 2 cells, sum 3.
    EXPECT_EQ(report.graph_distance_residuals[0], (GraphDistanceResidual{0, 7.0 / 6.0, 6}));
    EXPECT_EQ(report.graph_distance_residuals[1], (GraphDistanceResidual{1, 6.0 / 4.0, 4}));
    EXPECT_EQ(report.graph_distance_residuals[2], (GraphDistanceResidual{2, 3.0 / 2.0, 2}));
}

// All-zero actuals give a WAPE of 0 rather than a division by zero, while MAE still shows the miss
// of 1 over 3 nodes. Without edges only distance 0 remains.
TEST(GraphResidualReport, ZeroActualsAndNoEdges) {
    const Rows predicted{{1.0, 0.0, 0.0}};
    const Rows actual{{0.0, 0.0, 0.0}};
    const CsrAdjacency no_edges{{0, 0, 0, 0}, {}, {}};
    const GraphBacktestDiagnostics report = graph_residual_report(predicted, actual, kNodes, no_edges);
    EXPECT_EQ(report.by_horizon[0].wape, 0.0);
    EXPECT_GT(report.by_horizon[0].mae, 0.0);
    ASSERT_EQ(report.graph_distance_residuals.size(), 1u);
    EXPECT_EQ(report.graph_distance_residuals[0].distance, 0u);
    EXPECT_EQ(report.graph_distance_residuals[0].count, 3u);
}

// Keys follow field order, floats use the shortest round-trip digits (1/3, √(1/3)), and zero keeps
// ".0".
TEST(GraphResidualReport, CompactJson) {
    const Rows predicted{{1.0, 0.0, 0.0}};
    const Rows actual{{0.0, 0.0, 0.0}};
    const GraphBacktestDiagnostics report =
        graph_residual_report(predicted, actual, kNodes, CsrAdjacency{{0, 0, 0, 0}, {}, {}});
    EXPECT_EQ(backtest_diagnostics_json(report),
              R"({"by_horizon":[{"horizon":1,"mae":0.3333333333333333,"rmse":0.5773502691896257,"wape":0.0}],)"
              R"("by_node":[{"node_id":"a","mae":1.0,"rmse":1.0,"wape":0.0},{"node_id":"b","mae":0.0,"rmse":0.0,)"
              R"("wape":0.0},{"node_id":"c","mae":0.0,"rmse":0.0,"wape":0.0}],"graph_distance_residuals":)"
              R"([{"distance":0,"mean_abs_residual":0.3333333333333333,"count":3}]})");
}

}  // namespace
}  // namespace ferrolinde::geo_st
