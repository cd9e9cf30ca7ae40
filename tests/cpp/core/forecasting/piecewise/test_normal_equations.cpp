/*
 * Tests the dense normal-equation solver and inverse used by the piecewise forecaster, on random
 * symmetric positive definite systems and on small hand-built matrices. random_system builds A and
 * b, and gradient returns b − Ax for a candidate solution. Each test then checks one of four
 * things: that this residual vanishes, that singular input gives an empty optional, that pivoting
 * copes with a zero diagonal, or that the L1 and sign-constrained path meets its optimality
 * conditions.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/piecewise/normal_equations.hpp"
#include "core/forecasting/piecewise/piecewise_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::bare_config;

// A random symmetric positive definite system XᵀX + I of order n.
struct System {
    PiecewiseSquareMatrix a;
    std::vector<double> b;
};

// Draws a 3n × n standard normal matrix X, stored row-major, and sets A = XᵀX + I, which is
// symmetric positive definite for any seed. The entries of b are normal draws scaled by 5. For n =
// 6, X has 18 rows, and a fixed seed makes each system the same on every run.
System random_system(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    const std::size_t rows = 3 * n;
    std::vector<double> x(rows * n);
    for (double& value : x) value = normal(random);
    System system{PiecewiseSquareMatrix(n), std::vector<double>(n)};
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = 0; k < n; ++k) {
            double sum = j == k ? 1.0 : 0.0;
            for (std::size_t r = 0; r < rows; ++r) sum += x[r * n + j] * x[r * n + k];
            system.a.at(j, k) = sum;
        }
        system.b[j] = 5.0 * normal(random);
    }
    return system;
}

// Returns b − Ax, which vanishes at the unconstrained minimiser; in the constrained test its sign
// and size carry the optimality conditions.
std::vector<double> gradient(const System& system, const std::vector<double>& x) {
    std::vector<double> g(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        double ax = 0.0;
        for (std::size_t k = 0; k < x.size(); ++k) ax += system.a.at(j, k) * x[k];
        g[j] = system.b[j] - ax;  // minus the gradient of ½xᵀAx − bᵀx
    }
    return g;
}

TEST(PiecewiseNormalEquations, RidgeSolutionSolvesTheSystem) {
    const System system = random_system(6, 1);
    // A changepoint count of 0 with bare_config leaves only the plain solve, with no L1 or sign
    // handling.
    const auto x = solve_piecewise_normal_equations(system.a, system.b, 0, bare_config());
    ASSERT_TRUE(x.has_value());
    for (double residual : gradient(system, *x)) EXPECT_NEAR(residual, 0.0, 1e-10);
}

TEST(PiecewiseNormalEquations, SingularSystemsHaveNoSolution) {
    // [[1, 2], [2, 4]] has determinant 1·4 − 2·2 = 0, so both the solve and the inverse must
    // report failure through an empty optional.
    PiecewiseSquareMatrix a(2);
    a.at(0, 0) = 1.0;
    a.at(0, 1) = 2.0;
    a.at(1, 0) = 2.0;
    a.at(1, 1) = 4.0;
    EXPECT_FALSE(solve_piecewise_normal_equations(a, std::vector<double>{1.0, 2.0}, 0, bare_config()).has_value());
    EXPECT_FALSE(invert_piecewise_normal_matrix(a).has_value());
}

TEST(PiecewiseNormalEquations, PivotingHandlesAZeroLeadingDiagonal) {
    // A = [[0, 1], [1, 0]] with b = (3, 4) has the exact answer x0 = 4, x1 = 3; elimination
    // without a row swap would divide by the zero at (0, 0).
    PiecewiseSquareMatrix a(2);
    a.at(0, 1) = 1.0;
    a.at(1, 0) = 1.0;
    const auto x = solve_piecewise_normal_equations(a, std::vector<double>{3.0, 4.0}, 0, bare_config());
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(*x, (std::vector<double>{4.0, 3.0}));
}

TEST(PiecewiseNormalEquations, InverseTimesMatrixIsTheIdentity) {
    const System system = random_system(5, 2);
    const auto inverse = invert_piecewise_normal_matrix(system.a);
    ASSERT_TRUE(inverse.has_value());
    for (std::size_t i = 0; i < 5; ++i) {
        for (std::size_t j = 0; j < 5; ++j) {
            double sum = 0.0;
            // Multiplies the row-indexed inverse by A; every entry must match the identity within
            // 1e-12.
            for (std::size_t k = 0; k < 5; ++k) sum += (*inverse)[i][k] * system.a.at(k, j);
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12);
        }
    }
}

// The descent's result meets the optimality conditions of
//   min ½xᵀAx − bᵀx + λ Σ_changepoints |x_j|  subject to the regressor signs.
TEST(PiecewiseNormalEquations, L1AndSignConstrainedDescentMeetsTheKktConditions) {
    // Columns: intercept, slope, 3 changepoints, then regressors a (≥ 0), b (≤ 0), c (free).
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.extra_regressors = {"a", "b", "c"};
    config.extra_regressor_monotonic_constraints = {{"a", 1}, {"b", -1}, {"c", 0}};
    config.changepoint_l1_regularization = 3.0;
    // Twenty seeds are tried; the count 3 marks columns 2 to 4 as changepoints, and those columns
    // get λ = 3.
    for (unsigned seed = 10; seed < 30; ++seed) {
        const System system = random_system(8, seed);
        const auto solved = solve_piecewise_normal_equations(system.a, system.b, 3, config);
        ASSERT_TRUE(solved.has_value());
        const std::vector<double>& x = *solved;
        const std::vector<double> g = gradient(system, x);
        const double tolerance = 1e-7;
        for (std::size_t j : {0u, 1u, 7u}) EXPECT_NEAR(g[j], 0.0, tolerance) << "free column " << j;
        for (std::size_t j = 2; j < 5; ++j) {
            // A changepoint resting at exactly zero needs |g| ≤ λ, while a nonzero one needs g =
            // λ·sign(x), the subgradient of the L1 term.
            if (x[j] == 0.0) {
                EXPECT_LE(std::fabs(g[j]), 3.0 + tolerance) << "seed " << seed;
            } else {
                EXPECT_NEAR(g[j], 3.0 * (x[j] > 0.0 ? 1.0 : -1.0), tolerance) << "seed " << seed;
            }
        }
        EXPECT_GE(x[5], 0.0);
        // For x ≥ 0, sitting on the bound is optimal only when raising x would not lower the
        // objective, that is g ≤ 0; the ≤ 0 column mirrors this with g ≥ 0.
        if (x[5] > 0.0) EXPECT_NEAR(g[5], 0.0, tolerance); else EXPECT_LE(g[5], tolerance);
        EXPECT_LE(x[6], 0.0);
        if (x[6] < 0.0) EXPECT_NEAR(g[6], 0.0, tolerance); else EXPECT_GE(g[6], -tolerance);
    }
}

TEST(PiecewiseNormalEquations, WithoutPenaltiesOrConstraintsTheRidgeSolutionIsReturned) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.extra_regressors = {"a"};
    config.extra_regressor_monotonic_constraints = {{"a", 0}};
    const System system = random_system(4, 3);
    // A free constraint (0) on the single regressor and no L1 penalty must give exactly the bare
    // solve; the results are compared as optionals.
    const auto plain = solve_piecewise_normal_equations(system.a, system.b, 1, bare_config());
    EXPECT_EQ(solve_piecewise_normal_equations(system.a, system.b, 1, config), plain);
}

}  // namespace
}  // namespace ferrolinde::core
