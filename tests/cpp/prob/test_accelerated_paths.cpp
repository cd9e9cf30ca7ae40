// The accelerated paths against the CPU paths on the software WebGPU adapter: the same values up to
// the f32 rounding of the differences the kernels return.

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "prob/conformal.hpp"
#include "prob/pit_histogram.hpp"
#include "prob/scores.hpp"
#include "prob_test_helpers.hpp"

namespace ferrolinde::prob {
namespace {

// Values on a grid of quarters, exact in f32, so the kernels' differences keep their signs.
std::vector<double> quarters(std::size_t n, std::uint64_t seed, int span) {
    std::vector<double> values(n);
    std::uint64_t state = seed;
    for (double& value : values) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        value = static_cast<double>(static_cast<int>((state >> 33) % static_cast<std::uint64_t>(4 * span)) - 2 * span) / 4.0;
    }
    return values;
}

std::vector<double> shifted(const std::vector<double>& values, double by) {
    std::vector<double> out(values);
    for (double& value : out) value += by;
    return out;
}

std::vector<std::vector<double>> quantile_rows(const std::vector<double>& centre) {
    std::vector<std::vector<double>> rows;
    for (const double value : centre) rows.push_back({value - 1.0, value, value + 1.5});
    return rows;
}

void expect_close(double cpu, double gpu) { EXPECT_NEAR(gpu, cpu, 1e-5 * std::max(1.0, std::fabs(cpu))); }

const Backend kCpu = std::nullopt;
const Backend kWebGpu = std::string("webgpu");

TEST(ProbAcceleratedPaths, ScoresAgreeWithTheCpu) {
    FL_REQUIRE_WEBGPU();
    const std::size_t n = 9000;  // 2n = 18000 and 4n = 36000 both reach the gate
    const auto actual = quarters(n, 1, 40);
    const auto prediction = quarters(n, 2, 40);
    auto targets = quarters(n, 3, 1);
    for (double& target : targets) target = target >= 0.0 ? 1.0 : 0.0;
    auto probabilities = quarters(n, 4, 1);
    for (double& probability : probabilities) probability = std::fabs(probability) / 2.0;
    const auto weights = shifted(quarters(n, 5, 2), 2.5);
    const auto lower = shifted(prediction, -1.0);
    const auto upper = shifted(prediction, 2.0);

    for (const Weights w : {Weights{}, Weights{weights}}) {
        expect_close(brier_score(targets, probabilities, kCpu, w), brier_score(targets, probabilities, kWebGpu, w));
        expect_close(pinball_loss(actual, prediction, 0.3, kCpu, w), pinball_loss(actual, prediction, 0.3, kWebGpu, w));
        const auto cpu = interval_metric(actual, lower, upper, kCpu, w);
        const auto gpu = interval_metric(actual, lower, upper, kWebGpu, w);
        EXPECT_EQ(cpu.first, gpu.first);
        expect_close(cpu.second, gpu.second);
    }
    const std::vector<double> levels{0.1, 0.5, 0.9};
    const auto rows = quantile_rows(prediction);  // n · m = 27000 differences
    expect_close(crps_approximation(actual, levels, rows, kCpu), crps_approximation(actual, levels, rows, kWebGpu));
    EXPECT_EQ(pit_bins(actual, levels, rows, 10, kCpu), pit_bins(actual, levels, rows, 10, kWebGpu));
    const auto inner_lower = shifted(lower, 0.5);
    const auto inner_upper = shifted(upper, -0.5);
    const std::vector<CentralInterval> intervals{{0.2, lower, upper}, {0.5, inner_lower, inner_upper}};
    expect_close(weighted_interval_score(actual, prediction, intervals, kCpu),
                 weighted_interval_score(actual, prediction, intervals, kWebGpu));
}

TEST(ProbAcceleratedPaths, BelowTheGateAScoreStaysOnTheCpuBitForBit) {
    FL_REQUIRE_WEBGPU();
    // 2n = 16382: the accelerated request still computes in f64 on the CPU.
    const auto actual = shifted(quarters(8191, 6, 40), 0.1);
    const auto prediction = shifted(quarters(8191, 7, 40), 0.01);
    EXPECT_EQ(pinball_loss(actual, prediction, 0.37, kCpu, std::nullopt),
              pinball_loss(actual, prediction, 0.37, kWebGpu, std::nullopt));
}

TEST(ProbAcceleratedPaths, NearestConformalAgreesWithTheCpu) {
    FL_REQUIRE_WEBGPU();
    const std::size_t points = 200;
    const std::size_t queries = 100;  // 20000 pairs
    const auto actual = quarters(points, 8, 20);
    const auto prediction = quarters(points, 9, 20);
    const auto cx = quarters(points, 10, 8);
    const auto cy = quarters(points, 11, 8);
    // Query points off the grid so that no two calibration points tie in f32 where they do not in f64.
    const auto qx = shifted(quarters(queries, 12, 8), 0.1);
    const auto qy = shifted(quarters(queries, 13, 8), 0.05);
    const ConformalSplit split{1, 1, 2, 2};
    const auto cpu = nearest_conformal_residual_quantiles(actual, prediction, cx, cy, qx, qy, 15, 0.2, split, kCpu);
    const auto gpu = nearest_conformal_residual_quantiles(actual, prediction, cx, cy, qx, qy, 15, 0.2, split, kWebGpu);
    ASSERT_EQ(cpu.size(), queries);
    std::size_t agreeing = 0;
    for (std::size_t query = 0; query < queries; ++query) agreeing += cpu[query] == gpu[query];
    // f32 distances may reorder near-equal neighbours; nearly every query picks the same quantile.
    EXPECT_GE(agreeing, queries * 95 / 100);
}

}  // namespace
}  // namespace ferrolinde::prob
