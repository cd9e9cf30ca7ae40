/*
 * Tests the diffusion scenario code: refusing grids that exceed kMaxResultValues, exact arithmetic
 * of one diffusion step and of spatial correlation on tiny grids, the workload size at which each
 * stage leaves the CPU, WebGPU results matching CPU results, and the plain decimal text of
 * numbers. The stage functions take a diffusion::Grid (scenarios, steps, nodes, flat values) and a
 * resolved backend selection. Each reports or throws according to the backend it reached. Pairing
 * a stage with the unreachable Metal selection turns "reached the accelerator" into a ProbError
 * that refusal() can observe.
 */
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/number_text.hpp"
#include "prob/diffusion_scenarios.hpp"
#include "prob/diffusion_stages.hpp"
#include "prob_test_helpers.hpp"

namespace ferrolinde::prob {
namespace {

using testing::refusal;

// The scenario grid holds scenarios x steps x nodes values; a count whose product overflows used
// to wrap around to a small grid that the stages then wrote past.
TEST(DiffusionScenarios, CountsBeyondTheResultBudgetAreRefusedBeforeAnyWork) {
    const std::vector<std::vector<double>> forecast{{1.0, 2.0}, {3.0, 4.0}};
    const std::vector<DiffusionEdge> edges{{0, 1, 0.5}};
    // The forecast has 2 steps of 2 nodes, so each scenario needs 4 values. kMaxResultValues / 4 +
    // 1 scenarios therefore needs just more than the budget, while 2^63 and the largest uint64
    // overflow the product outright.
    for (const std::uint64_t count : {std::uint64_t{1} << 63, ~std::uint64_t{0}, (kMaxResultValues / 4) + 1}) {
        EXPECT_EQ(refusal([&] { diffusion_scenario_generate(forecast, edges, count, 1, 1.0, std::nullopt); }),
                  "scenario_count is too large")
            << count;
    }
    // The budget is inclusive: exactly kMaxResultValues passes and one more is refused, with the
    // caller's name put before " is too large".
    EXPECT_EQ(refusal([&] { check_result_size(kMaxResultValues, "x"); }), "");
    EXPECT_EQ(refusal([&] { check_result_size(kMaxResultValues + 1, "x"); }), "x is too large");
}

TEST(DiffusionStages, TwoNodeStepSpreadsTheSourceShock) {
    const auto cpu = accelerator::resolve_backend_selection("cpu");
    diffusion::Grid state = diffusion::draw_shocks(1, 1, 2, 1, 1.0);
    // The draws are pinned as exact (u - 0.5) * 2 values, so any change to the draw sequence or
    // the scaling fails here before the diffusion step is checked.
    ASSERT_EQ(state.values, (std::vector<double>{(0.7455 - 0.5) * 2.0, (0.98 - 0.5) * 2.0}));
    const std::vector<DiffusionEdge> edges{{0, 1, 2.0}};
    diffusion::diffuse_once(state, edges, cpu);
    // Node 0 has no incoming edge, so its shock is unchanged.
    EXPECT_EQ(state.values[0], (0.7455 - 0.5) * 2.0);
    // Node 1 ends 0.2455 above its own 0.96, which is half of node 0's 0.491 shock.
    EXPECT_NEAR(state.values[1], 1.2055, 1e-15);
    // The normaliser never falls below 1: a lone edge of weight 0.5 adds a quarter of its source.
    diffusion::Grid single{1, 1, 2, {4.0, 0.0}};
    diffusion::diffuse_once(single, std::vector<DiffusionEdge>{{0, 1, 0.5}}, cpu);
    EXPECT_EQ(single.values[1], 1.0);
}

TEST(DiffusionStages, SpatialCorrelationOfOneRow) {
    const auto cpu = accelerator::resolve_backend_selection("cpu");
    const std::vector<double> mean{1.0, 3.0};
    const auto correlation = diffusion::spatial_correlation(mean, 1, 2, std::vector<DiffusionEdge>{{0, 1, 1.0}}, cpu);
    // With one row {1, 3} and a single edge the result is -0.5. It is 0.0 both without edges and
    // for a row with no spread.
    EXPECT_EQ(correlation.value, -0.5);
    EXPECT_EQ(correlation.backend, "cpu");
    EXPECT_EQ(diffusion::spatial_correlation(mean, 1, 2, {}, cpu).value, 0.0);
    EXPECT_EQ(diffusion::spatial_correlation(std::vector<double>{2.0, 2.0}, 1, 2,
                                             std::vector<DiffusionEdge>{{0, 1, 1.0}}, cpu).value,
              0.0);
}

// Each stage leaves the CPU from a workload of 16384: reaching the unreachable accelerator fails.
TEST(DiffusionStages, EachStageGateOpensAt16384) {
    const auto metal = testing::unreachable_accelerator();
    const std::vector<DiffusionEdge> edge{{0, 1, 1.0}};
    diffusion::Grid below{16383, 1, 2, std::vector<double>(16383 * 2, 1.0)};
    // Workload here is edges times S·H: 1 · 16383 stays below the gate.
    diffusion::diffuse_once(below, edge, metal);  // E · S·H = 16383
    EXPECT_EQ(diffusion::scenario_mean(diffusion::Grid{8191, 1, 2, std::vector<double>(8191 * 2, 1.0)}, metal).backend,
              "cpu");  // S·H·N = 16382
    diffusion::Grid at{16384, 1, 2, std::vector<double>(16384 * 2, 1.0)};
    // 16384 rows times one edge reaches the gate, so the call goes to Metal and throws.
    EXPECT_NE(refusal([&] { diffusion::diffuse_once(at, edge, metal); }), "");
    // 8192 · 1 · 2 = 16384 values reaches the gate for the mean stage.
    EXPECT_NE(refusal([&] { diffusion::scenario_mean(diffusion::Grid{8192, 1, 2, std::vector<double>(16384, 1.0)}, metal); }),
              "");
    const std::vector<double> rows(2 * 16384, 1.0);
    // The correlation workload is rows times edges: 16383 · 1 stays on the CPU and reports "cpu",
    // while 16384 · 1 below reaches Metal.
    EXPECT_EQ(diffusion::spatial_correlation(std::span(rows).first(2 * 16383), 16383, 2, edge, metal).backend, "cpu");
    EXPECT_NE(refusal([&] { diffusion::spatial_correlation(rows, 16384, 2, edge, metal); }), "");
}

TEST(DiffusionScenarios, AcceleratedStagesAgreeWithTheCpu) {
    FL_REQUIRE_WEBGPU();
    std::vector<std::vector<double>> forecast(8, std::vector<double>(64));
    for (std::size_t step = 0; step < forecast.size(); ++step) {
        for (std::size_t node = 0; node < 64; ++node) forecast[step][node] = std::sin(0.1 * (node + 3 * step));
    }
    std::vector<DiffusionEdge> edges;
    for (std::size_t node = 0; node < 64; ++node) {
        edges.push_back({node, (node + 1) % 64, 0.8});
        // 128 edges in all: a forward ring of weight 0.8 plus negative-weight edges from five
        // nodes ahead, so signs mix and every node has two incoming edges.
        edges.push_back({(node + 5) % 64, node, -0.3});
    }
    // S·H = 320 rows: every stage's workload (128 · 320, 320 · 64, 8 · 128 is below) is large.
    const auto cpu = DiffusionScenarioGenerator::create(40, 3, std::string("cpu"), 0.5).generate(forecast, edges);
    const auto gpu = DiffusionScenarioGenerator::create(40, 3, std::string("webgpu"), 0.5).generate(forecast, edges);
    EXPECT_EQ(gpu.metadata.at("scenario_mean_backend"), "webgpu");
    EXPECT_EQ(gpu.metadata.at("scenario_variance_backend"), "webgpu");
    // The correlation stage runs on the 8 · 64 mean, where steps times edges is 8 · 128 = 1024, so
    // it stays on the CPU even though WebGPU was requested.
    EXPECT_EQ(gpu.metadata.at("spatial_correlation_backend"), "cpu");  // 8 · 128 = 1024
    for (std::size_t step = 0; step < 8; ++step) {
        for (std::size_t node = 0; node < 64; ++node) {
            EXPECT_NEAR(gpu.scenario_mean[step][node], cpu.scenario_mean[step][node], 1e-5);
            EXPECT_NEAR(gpu.scenario_variance[step][node], cpu.scenario_variance[step][node], 1e-5);
            // The last scenario is compared as well, which checks the diffused draws themselves
            // and not only their summaries.
            EXPECT_NEAR(gpu.scenarios[7][step][node], cpu.scenarios[7][step][node], 1e-5);
        }
    }
    EXPECT_NEAR(gpu.spatial_correlation, cpu.spatial_correlation, 1e-6);
}

TEST(DiffusionScenarios, AcceleratedSpatialCorrelationAgreesWithTheCpu) {
    FL_REQUIRE_WEBGPU();
    const auto cpu = accelerator::resolve_backend_selection("cpu");
    const auto webgpu = accelerator::resolve_backend_selection("webgpu");
    std::vector<DiffusionEdge> edges;
    for (std::size_t node = 0; node < 32; ++node) edges.push_back({node, (node + 1) % 32, 1.0 + 0.01 * node});
    // 600 rows over a 32-edge ring gives 600 · 32 = 19200, above the gate, so WebGPU is actually
    // used.
    std::vector<double> mean(600 * 32);  // H · E = 19200
    for (std::size_t index = 0; index < mean.size(); ++index) mean[index] = std::cos(0.37 * index);
    const auto on_cpu = diffusion::spatial_correlation(mean, 600, 32, edges, cpu);
    const auto on_gpu = diffusion::spatial_correlation(mean, 600, 32, edges, webgpu);
    EXPECT_EQ(on_gpu.backend, "webgpu");
    EXPECT_NEAR(on_gpu.value, on_cpu.value, 1e-5);
}

// number_text prints the shortest digits that read back to the same double, always in positional
// notation with no exponent.
TEST(ShockScaleText, ShortestDigitsWithoutExponent) {
    EXPECT_EQ(base::number_text(1.0), "1");
    EXPECT_EQ(base::number_text(0.25), "0.25");
    EXPECT_EQ(base::number_text(1e-7), "0.0000001");
    EXPECT_EQ(base::number_text(1e20), "100000000000000000000");
    EXPECT_EQ(base::number_text(123.456), "123.456");
    EXPECT_EQ(base::number_text(-2.5), "-2.5");
    // The smallest subnormal double prints as 323 zeros after the point and then its single
    // significant digit.
    EXPECT_EQ(base::number_text(5e-324), "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace ferrolinde::prob
