#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "spatial_econ/kernels.hpp"
#include "spatial_econ/prediction.hpp"
#include "spatial_econ/spatial_filter.hpp"
#include "spatial_econ_test_helpers.hpp"

namespace ferrolinde::spatial_econ {
namespace {

struct FilterCase {
    const char* name;
    geo_core::SpatialWeights (*weights)();
    bool symmetric_form;
};

class SparseAgainstDense : public ::testing::TestWithParam<FilterCase> {};

// The sparse factorisations must give the dense elimination's log-determinant and effect terms to
// 1e-9 (relative) up to two thousand units, in both the symmetric (L D L') and the general (LU) form.
TEST_P(SparseAgainstDense, LogDeterminantAndEffectTerms) {
    const auto weights = GetParam().weights();
    const SpatialFilter dense(weights, FilterMethod::Dense);
    const SpatialFilter sparse(weights, FilterMethod::Sparse);
    ASSERT_TRUE(dense.dense());
    ASSERT_FALSE(sparse.dense());
    EXPECT_EQ(SparseSpatialFilter(weights).symmetric_form(), GetParam().symmetric_form);
    for (double theta : {-0.95, -0.3, 0.0, 0.45, 0.998}) {
        const double expected = dense.log_abs_determinant(theta);
        EXPECT_NEAR(sparse.log_abs_determinant(theta), expected, 1e-9 * std::max(1.0, std::abs(expected))) << theta;
    }
    const EffectTerms expected = dense.effect_terms(0.6);
    const EffectTerms actual = sparse.effect_terms(0.6);
    const auto close = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); };
    EXPECT_TRUE(close(actual.trace_s, expected.trace_s)) << actual.trace_s << " " << expected.trace_s;
    EXPECT_TRUE(close(actual.sum_s, expected.sum_s)) << actual.sum_s << " " << expected.sum_s;
    EXPECT_TRUE(close(actual.trace_sw, expected.trace_sw)) << actual.trace_sw << " " << expected.trace_sw;
    EXPECT_TRUE(close(actual.sum_sw, expected.sum_sw)) << actual.sum_sw << " " << expected.sum_sw;
}

INSTANTIATE_TEST_SUITE_P(
    Weights, SparseAgainstDense,
    ::testing::Values(FilterCase{"lattice_45x45", [] { return testing::lattice(45, 45); }, true},
                      FilterCase{"ring_2000", [] { return testing::forward_ring(2000, 3); }, false},
                      FilterCase{"binary_symmetric",
                                 [] {
                                     return testing::weights_from(
                                         4, {{0, 1, 1.0}, {1, 0, 1.0}, {1, 2, 1.0}, {2, 1, 1.0}, {2, 3, 1.0}, {3, 2, 1.0}},
                                         false);
                                 },
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// For row-standardised W every row of S sums to 1 / (1 - theta), so sum S = n / (1 - theta).
TEST(SparseSpatialFilter, RowSumsOfTheInverse) {
    const auto weights = testing::lattice(20, 30);
    const EffectTerms terms = SparseSpatialFilter(weights).effect_terms(0.4);
    EXPECT_NEAR(terms.sum_s, 600.0 / 0.6, 1e-9 * 1000);
    EXPECT_NEAR(terms.sum_sw, 600.0 / 0.6, 1e-9 * 1000);
}

TEST(SpatialFilter, DenseFormRefusedAboveTheLimitAtOnce) {
    const auto weights = testing::forward_ring(10001, 1);
    const auto start = std::chrono::steady_clock::now();
    testing::expect_error([&] { SpatialFilter(weights, FilterMethod::Dense); },
                          "spatial maximum likelihood with 10001 observations exceeds the dense limit 10000");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(SpatialFilter(weights, FilterMethod::Automatic).dense());
    EXPECT_NO_THROW(SpatialFilter(testing::forward_ring(10000, 1), FilterMethod::Dense));
}

// The prediction's sparse direct solve (above 4096 units) against the equation it solves.
TEST(FixedPointSolve, SparseDirectSolveAboveTheDenseSize) {
    const auto weights = testing::lattice(70, 70);
    std::vector<double> mean(weights.n_nodes());
    for (std::size_t row = 0; row < mean.size(); ++row) mean[row] = testing::noise(row);
    const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
    const auto y = solve_spatial_lag_fixed_point(mean, weights, cpu, 0.7);
    const auto lagged = spatial_lag(weights, y, cpu);
    for (std::size_t row = 0; row < y.size(); ++row) EXPECT_NEAR(y[row] - 0.7 * lagged[row], mean[row], 1e-12);
    testing::expect_error([&] { solve_spatial_lag_fixed_point(mean, weights, cpu, 1.0); },
                          "spatial parameter=1 is outside the admissible interval (-1, 1)");
}

TEST(FixedPointSolve, TwoUnitsAndLengthCheck) {
    const auto weights = testing::weights_from(2, {{0, 1, 1.0}, {1, 0, 1.0}}, false);
    const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
    const auto y = solve_spatial_lag_fixed_point({1.0, 1.0}, weights, cpu, 0.5);
    EXPECT_NEAR(y[0], 2.0, 1e-15);
    EXPECT_NEAR(y[1], 2.0, 1e-15);
    testing::expect_error([&] { solve_spatial_lag_fixed_point({1.0}, weights, cpu, 0.5); },
                          "spatial lag mean length must match spatial weights");
}

}  // namespace
}  // namespace ferrolinde::spatial_econ
