/*
 * Tests the leave-one-out kriging helpers and the empirical variogram. Leave-one-out results are
 * compared with kriging each point again from the rest. Refusals for small or degenerate inputs
 * are checked. Diagnostics are rebuilt from their formulas. Variogram binning is traced by hand on
 * three collinear points, and the grid search score is recomputed. The backends are compared where
 * WebGPU is available.
 */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/forecasting/kriging/leave_one_out.hpp"
#include "core/forecasting/kriging/neighborhood.hpp"
#include "core/forecasting/kriging/variogram.hpp"
#include "core/webgpu_opt_in.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

// Seeded uniform coordinates in [0, 10) give a repeatable field. The value uses the unshifted x
// and y, so offset moves the points without changing their values.
std::vector<KrigingObservation> field(std::size_t count, unsigned seed, double offset = 0.0) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> coordinate(0.0, 10.0);
    std::vector<KrigingObservation> observations;
    for (std::size_t index = 0; index < count; ++index) {
        const double x = coordinate(generator);
        const double y = coordinate(generator);
        observations.push_back({x + offset, y + offset, std::sin(0.7 * x) + 0.3 * y});
    }
    return observations;
}

// For both the global and the neighborhood case, each leave-one-out result must match predict_many
// run on the other points.
TEST(LeaveOneOut, EqualsKrigingEachObservationFromTheOthers) {
    const auto observations = field(15, 4);
    OrdinaryKrigingConfig config = OrdinaryKrigingConfig::from_range_nugget(3.0, 0.01);
    for (bool neighborhood : {false, true}) {
        // The setting stays on for the rest of the loop, so the second pass uses up to 6
        // neighbors.
        if (neighborhood) config.max_neighbors = 6;
        const auto predictions = ordinary_kriging_leave_one_out(observations, config, "cpu");
        ASSERT_EQ(predictions.size(), observations.size());
        for (std::size_t held_out = 0; held_out < observations.size(); ++held_out) {
            std::vector<KrigingObservation> others = observations;
            others.erase(others.begin() + static_cast<std::ptrdiff_t>(held_out));
            const KrigingPoint target{observations[held_out].x, observations[held_out].y};
            const auto expected = ordinary_kriging_predict_many(others, std::vector<KrigingPoint>{target}, config, "cpu")[0];
            EXPECT_NEAR(predictions[held_out].mean, expected.mean, 1e-10);
            EXPECT_NEAR(predictions[held_out].variance, expected.variance, 1e-10);
            for (std::size_t position = 0; position < expected.neighbor_indices.size(); ++position) {
                const std::size_t index = expected.neighbor_indices[position];
                // Indices into others at or after the held-out position are shifted by one,
                // mapping them back to the full list. For example, with held_out 3, index 3 in
                // others is observation 4.
                EXPECT_EQ(predictions[held_out].neighbor_indices[position], index >= held_out ? index + 1 : index);
            }
        }
    }
}

TEST(LeaveOneOut, TwoObservationsAndTheirRefusals) {
    const std::vector<KrigingObservation> two{{0.0, 0.0, 3.0}, {1.0, 0.0, 5.0}};
    // With nugget 0 and one other point, that point gets weight 1, so observation 0 is predicted
    // as 5.0.
    OrdinaryKrigingConfig config = OrdinaryKrigingConfig::from_range_nugget(1.0, 0.0);
    const auto predictions = ordinary_kriging_leave_one_out(two, config, "cpu");
    EXPECT_EQ(predictions[0].mean, 5.0);
    EXPECT_EQ(predictions[0].weights, std::vector<double>{1.0});
    EXPECT_EQ(predictions[0].neighbor_indices, std::vector<std::size_t>{1});
    EXPECT_EQ(predictions[1].neighbor_indices, std::vector<std::size_t>{0});

    // A span holding one observation is refused.
    expect_invalid_input([&] { ordinary_kriging_leave_one_out({two.data(), 1}, config, "cpu"); },
                         "kriging leave-one-out requires at least two observations");
    // Linear drift with only one neighbor fails as a singular system when there is no
    // neighborhood. Once max_neighbors is set, the neighbor count check names the shortfall
    // instead.
    config.drift = KrigingDrift::Linear;
    expect_invalid_input([&] { ordinary_kriging_leave_one_out(two, config, "cpu"); }, std::string(kKrigingSingularSystem));
    config.max_neighbors = 3;
    expect_invalid_input([&] { ordinary_kriging_leave_one_out(two, config, "cpu"); },
                         "kriging drift Linear requires at least 3 neighbors; got 1");

    // min_neighbors 10 is not enforced without max_neighbors. With max_neighbors 10, each point
    // finds only 4 others and is refused.
    const auto five = field(5, 6);
    OrdinaryKrigingConfig strict = OrdinaryKrigingConfig::from_range_nugget(1.0, 0.1);
    strict.min_neighbors = 10;
    EXPECT_NO_THROW(ordinary_kriging_leave_one_out(five, strict, "cpu"));
    strict.max_neighbors = 10;
    expect_invalid_input([&] { ordinary_kriging_leave_one_out(five, strict, "cpu"); },
                         "kriging found 4 neighbors, but min_neighbors is 10");
}

TEST(LeaveOneOut, DiagnosticsFollowTheirDefinitions) {
    const auto observations = field(10, 8);
    const OrdinaryKrigingConfig config = OrdinaryKrigingConfig::from_range_nugget(2.0, 0.05);
    const auto diagnostics = ordinary_kriging_leave_one_out_diagnostics(observations, config, "cpu");
    double error_sum = 0.0;
    double squared_z = 0.0;
    std::size_t covered = 0;
    for (std::size_t index = 0; index < observations.size(); ++index) {
        const double error = observations[index].value - diagnostics.predictions[index].mean;
        // z divides the error by the standard deviation, with the variance floored at double
        // machine epsilon. 1.959963984540054 is the two-sided 95% normal quantile, used for
        // coverage.
        const double z = error / std::sqrt(std::max(diagnostics.predictions[index].variance, 2.220446049250313e-16));
        error_sum += error;
        squared_z += z * z;
        covered += std::abs(z) <= 1.959963984540054 ? 1 : 0;
    }
    EXPECT_EQ(diagnostics.observation_count, 10u);
    EXPECT_DOUBLE_EQ(diagnostics.mean_error, error_sum / 10.0);
    EXPECT_DOUBLE_EQ(diagnostics.rmse_standardized_error, std::sqrt(squared_z / 10.0));
    EXPECT_DOUBLE_EQ(diagnostics.interval_coverage_95, covered / 10.0);

    // A zero variance is floored: z = e / 2^-26.
    const std::vector<KrigingObservation> twins{{0.0, 0.0, 1.0}, {0.0, 0.0, 1.5}};
    // Two points at the same spot with nugget 0 give a zero variance and an error of 0.5, so z =
    // 0.5 * 2^26 = 33554432.
    const auto exact = ordinary_kriging_leave_one_out_diagnostics(twins, OrdinaryKrigingConfig::from_range_nugget(1.0, 0.0), "cpu");
    EXPECT_EQ(exact.predictions[0].variance, 0.0);
    EXPECT_DOUBLE_EQ(exact.max_abs_standardized_error, 0.5 / std::sqrt(2.220446049250313e-16));
}

TEST(Variogram, BinsOfThreeObservations) {
    // Pair distances are 1, 2 and 3, with semivariances 0.5, 2 and 4.5. Three bins over [0, 3]
    // leave [0, 1) empty, and the empty bin is dropped.
    const std::vector<KrigingObservation> observations{{0, 0, 0}, {1, 0, 1}, {3, 0, 3}};
    const auto bins = empirical_variogram(observations, 3, std::nullopt, 0.0, 1.0, "cpu");
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_EQ(bins[0], (EmpiricalVariogramBin{1.0, 2.0, 1.5, 1.0, 0.5, 1}));
    // The last bin [2, 3] holds both the distance 2 and distance 3 pairs: mean distance 2.5 and
    // semivariance (2 + 4.5) / 2 = 3.25.
    EXPECT_EQ(bins[1], (EmpiricalVariogramBin{2.0, 3.0, 2.5, 2.5, 3.25, 2}));

    // With max_distance the bins span [0, max_distance]; the pair exactly there lands in the last bin.
    const auto capped = empirical_variogram(observations, 4, 2.0, 0.0, 1.0, "cpu");
    ASSERT_EQ(capped.size(), 2u);
    EXPECT_EQ(capped[0].lag_min, 1.0);
    EXPECT_EQ(capped[1].lag_min, 1.5);
    EXPECT_EQ(capped[1].pair_count, 1u);
}

// Each call breaks one input. The 0.5 cap lies below the smallest pair distance of 1, and two
// points at the same spot make the largest lag zero.
TEST(Variogram, Refusals) {
    const std::vector<KrigingObservation> observations{{0, 0, 0}, {1, 0, 1}, {3, 0, 3}};
    expect_invalid_input([&] { empirical_variogram({observations.data(), 1}, 3, std::nullopt, 0.0, 1.0, "cpu"); },
                         "empirical variogram requires at least two observations");
    expect_invalid_input([&] { empirical_variogram(observations, 0, std::nullopt, 0.0, 1.0, "cpu"); },
                         "variogram bin_count must be positive");
    expect_invalid_input([&] { empirical_variogram(observations, 3, std::nullopt, 0.0, 0.0, "cpu"); },
                         "anisotropy_scaling must be positive and finite");
    expect_invalid_input([&] { empirical_variogram(observations, 3, -1.0, 0.0, 1.0, "cpu"); },
                         "max_distance must be positive and finite");
    expect_invalid_input([&] { empirical_variogram(observations, 3, 0.5, 0.0, 1.0, "cpu"); },
                         "empirical variogram has no coordinate pairs within max_distance");
    const std::vector<KrigingObservation> stacked{{1, 1, 0}, {1, 1, 2}};
    expect_invalid_input([&] { empirical_variogram(stacked, 3, std::nullopt, 0.0, 1.0, "cpu"); },
                         "empirical variogram max lag must be positive");
    const std::vector<double> zero_range{0.0};
    const std::vector<double> bad_nugget{-1.0};
    // A zero range candidate is reported even though a negative nugget candidate is also given.
    expect_invalid_input([&] { fit_ordinary_kriging_variogram(observations, {}, zero_range, bad_nugget, {}, 3, 0.0, 1.0, "cpu"); },
                         "range_candidates must be positive and finite");
}

TEST(Variogram, GridSearchScoresByPairWeightedSquaredError) {
    // Repeated range values make repeated candidates; the score is the pair-weighted squared error.
    const auto observations = field(40, 9);
    const std::vector<VariogramModel> models{VariogramModel::Exponential, VariogramModel::Spherical};
    // The duplicate range value is accepted and simply scored twice.
    const std::vector<double> ranges{2.0, 2.0, 4.0};
    const auto fit = fit_ordinary_kriging_variogram(observations, models, ranges, {}, {}, 6, 0.0, 1.0, "cpu");
    EXPECT_FALSE(fit.bins.empty());
    EXPECT_EQ(fit.config.drift, KrigingDrift::Ordinary);
    EXPECT_FALSE(fit.config.is_neighborhood());
    double expected = 0.0;
    for (const auto& bin : fit.bins) {
        // Each bin's squared gap between data and model, taken at its mean distance, is weighted
        // by its pair count.
        const double difference = bin.semivariance - fit.config.semivariance(bin.mean_distance);
        expected += static_cast<double>(bin.pair_count) * difference * difference;
    }
    EXPECT_DOUBLE_EQ(fit.weighted_sse, expected);
    // The default grid: 4 models x 5 ranges x 3 nuggets x 4 sills; the best is no worse than any.
    const auto full = fit_ordinary_kriging_variogram(observations, {}, {}, {}, {}, 6, 0.0, 1.0, "cpu");
    EXPECT_LE(full.weighted_sse, expected + 1e-12);
}

TEST(Variogram, WebGpuBinsAgreeOnProjectedCoordinates) {
    // Skipped without an adapter. The 1e6 offset places every coordinate far from the origin.
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    const auto observations = field(150, 10, 1.0e6);
    const auto cpu = empirical_variogram(observations, 8, std::nullopt, 0.0, 1.0, "cpu");
    const auto gpu = empirical_variogram(observations, 8, std::nullopt, 0.0, 1.0, "webgpu");
    ASSERT_EQ(cpu.size(), gpu.size());
    for (std::size_t index = 0; index < cpu.size(); ++index) {
        // Semivariances must agree to a relative 1e-3, and the floor of 1 keeps small values from
        // tightening the bound.
        EXPECT_NEAR(gpu[index].semivariance, cpu[index].semivariance, 1e-3 * std::max(1.0, cpu[index].semivariance));
    }
    const OrdinaryKrigingConfig config = OrdinaryKrigingConfig::from_range_nugget(3.0, 0.01);
    const auto cpu_loo = ordinary_kriging_leave_one_out(observations, config, "cpu");
    const auto gpu_loo = ordinary_kriging_leave_one_out(observations, config, "webgpu");
    for (std::size_t index = 0; index < observations.size(); ++index) {
        // Leave-one-out means must agree to a relative 1e-4, again with a floor of 1.
        EXPECT_NEAR(gpu_loo[index].mean, cpu_loo[index].mean, 1e-4 * std::max(1.0, std::abs(cpu_loo[index].mean)));
    }
}

}  // namespace
}  // namespace ferrolinde::core
