/*
 * Tests hierarchical forecast reconciliation and the dense linear algebra behind it. A
 * HierarchyReconciler is built from id/parent nodes, a ReconciliationMethod and a backend name,
 * and reconcile_hierarchy maps one forecast row per node, in node order with one entry per step,
 * to coherent rows. The tests check bottom-up, OLS, WLS, MinT, top-down, middle-out and
 * proportional allocation on small worked hierarchies, along with the order of refusals. The
 * NormalEquations tests cover solve_reconciliation_normal_equations and ReconciliationLu:
 * scale-relative pivoting, a condition estimate that refuses ill-conditioned systems, the
 * componentwise error estimate, results independent of worker count, and memory budget checks. A
 * WebGPU test compares single-precision results with CPU ones.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "core/forecasting/normal_equations.hpp"
#include "core/forecasting/reconciliation.hpp"
#include "core/webgpu_opt_in.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A node without a parent is a root, and several roots form a forest.
HierarchyNode node(std::string id, std::optional<std::string> parent = std::nullopt) {
    return HierarchyNode{std::move(id), std::move(parent)};
}

// The backend defaults to cpu, so results come from the double-precision path unless a test asks
// for another backend.
HierarchyReconciler reconciler(std::vector<HierarchyNode> nodes, ReconciliationMethod method,
                               std::optional<std::string_view> backend = "cpu") {
    return HierarchyReconciler::create(ForecastHierarchy::create(std::move(nodes)), std::move(method), backend);
}

// total = A + B
std::vector<HierarchyNode> two_leaves() { return {node("total"), node("A", "total"), node("B", "total")}; }

// Compares entry by entry within an absolute tolerance and names the row and step of any mismatch.
// The size ASSERTs return from this helper only, so the calling test keeps running.
void expect_rows_near(const ForecastRows& actual, const ForecastRows& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t row = 0; row < actual.size(); ++row) {
        ASSERT_EQ(actual[row].size(), expected[row].size());
        for (std::size_t step = 0; step < actual[row].size(); ++step) {
            EXPECT_NEAR(actual[row][step], expected[row][step], tolerance) << "row " << row << " step " << step;
        }
    }
}

TEST(Reconciliation, OlsOnTheWorkedExample) {
    // Forecasts 10, 3 and 5 miss coherence by 10 - 8 = 2. OLS spreads that gap equally over the
    // three nodes, moving the total down by 2/3 and each leaf up by 2/3, so 28/3 = 11/3 + 17/3.
    const ForecastRows reconciled = reconcile_hierarchy(reconciler(two_leaves(), OlsReconciliation{}), {{10.0}, {3.0}, {5.0}});
    expect_rows_near(reconciled, {{9.0 + 1.0 / 3.0}, {3.0 + 2.0 / 3.0}, {5.0 + 2.0 / 3.0}}, 1e-12);
}

TEST(Reconciliation, BottomUpSumsAndKeepsTheBottomRows) {
    // The total's forecasts 1000 and -4 are ignored, because bottom-up replaces the total with the
    // leaf sums.
    const ForecastRows forecasts = {{1000.0, -4.0}, {0.1, 0.7}, {0.2, 1e-300}};
    const ForecastRows reconciled = reconcile_hierarchy(reconciler(two_leaves(), BottomUpReconciliation{}), forecasts);
    // Exact equality: the leaf rows pass through untouched, even 1e-300, and the total is their
    // plain sum.
    EXPECT_EQ(reconciled, (ForecastRows{{0.1 + 0.2, 0.7 + 1e-300}, {0.1, 0.7}, {0.2, 1e-300}}));
}

TEST(Reconciliation, ASingleNodeComesBackUnchanged) {
    const ForecastRows forecasts = {{1.5, -2.25, 1e10}};
    for (const ReconciliationMethod& method :
         {ReconciliationMethod(BottomUpReconciliation{}), ReconciliationMethod(OlsReconciliation{}),
          ReconciliationMethod(WlsReconciliation{{4.0}})}) {
        // With one node there is nothing to reconcile, so each method must return the input
        // exactly, including WLS with a variance of 4.
        EXPECT_EQ(reconcile_hierarchy(reconciler({node("only")}, method), forecasts), forecasts);
    }
}

// MinT with shrinkage 1 keeps only the diagonal of the residual covariance, so it must match WLS
// fed with the per-node sample variances computed here.
TEST(Reconciliation, MinTraceWithFullShrinkageIsWlsWithSampleVariances) {
    // The hierarchy is t over r1 (a, b) and r2 (c).
    const std::vector<HierarchyNode> nodes = {node("t"), node("r1", "t"), node("r2", "t"), node("a", "r1"),
                                              node("b", "r1"), node("c", "r2")};
    // A fixed seed keeps the residuals and forecasts identical on every run.
    std::mt19937_64 generator(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    ForecastRows residuals(nodes.size(), std::vector<double>(12));
    ForecastRows forecasts(nodes.size(), std::vector<double>(3));
    for (auto& row : residuals) {
        for (double& value : row) value = normal(generator);
    }
    for (auto& row : forecasts) {
        for (double& value : row) value = 10.0 + normal(generator);
    }
    std::vector<double> variances;
    for (const auto& row : residuals) {
        double mean = 0.0;
        for (const double value : row) mean += value;
        mean /= static_cast<double>(row.size());
        double sum = 0.0;
        for (const double value : row) sum += (value - mean) * (value - mean);
        // Sample variance with n - 1 in the denominator, the divisor the MinT diagonal must use
        // for the two results to agree.
        variances.push_back(sum / static_cast<double>(row.size() - 1));
    }
    const ForecastRows mint = reconcile_hierarchy(reconciler(nodes, MinTraceReconciliation{residuals, 1.0}), forecasts);
    const ForecastRows wls = reconcile_hierarchy(reconciler(nodes, WlsReconciliation{variances}), forecasts);
    expect_rows_near(mint, wls, 1e-10);
    // Coherent: every parent is the sum of its children.
    for (std::size_t step = 0; step < 3; ++step) {
        EXPECT_NEAR(mint[0][step], mint[1][step] + mint[2][step], 1e-10);
        EXPECT_NEAR(mint[1][step], mint[3][step] + mint[4][step], 1e-10);
        // r2 has the single child c, so the two must agree exactly.
        EXPECT_EQ(mint[2][step], mint[5][step]);
    }
}

TEST(Reconciliation, ConstantResidualsMakeTheCovarianceSingular) {
    // The second node's residuals are constant, so its variance is zero, and each tested shrinkage
    // of 0, 0.5 and 1 ends in singular normal equations.
    ForecastRows residuals = {{1.0, 2.0, 4.0}, {3.0, 3.0, 3.0}, {0.5, -1.0, 2.0}};
    for (const double shrinkage : {0.0, 0.5, 1.0}) {
        expect_invalid_input(
            [&] {
                reconcile_hierarchy(reconciler(two_leaves(), MinTraceReconciliation{residuals, shrinkage}),
                                    {{10.0}, {3.0}, {5.0}});
            },
            "reconciliation normal equations are singular");
    }
}

// name becomes the test suffix through the generator at the end of the instantiation.
struct RefusalCase {
    const char* name;
    ReconciliationMethod method;
    ForecastRows forecasts;
    std::string message;
};

class ReconciliationRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReconciliationRefusal, Refused) {
    const RefusalCase& c = GetParam();
    // total over region r (over a, b) and leaf c.
    const std::vector<HierarchyNode> nodes = {node("total"), node("r", "total"), node("a", "r"), node("b", "r"),
                                              node("c", "total")};
    expect_invalid_input([&] { reconcile_hierarchy(reconciler(nodes, c.method), c.forecasts); }, c.message);
}

// Five nodes with one step of all ones are valid forecasts, so only the method settings can fail.
const ForecastRows kFive = {{1.0}, {1.0}, {1.0}, {1.0}, {1.0}};
// One observation per node, fewer than the two MinT needs.
const ForecastRows kResidualsOfOne = {{1.0}, {1.0}, {1.0}, {1.0}, {1.0}};

// ragged_before_nan has a NaN in its longer row and reports the length mismatch, so shape is
// checked before values. residual_rows reports its residual row count in the forecast-rows
// wording. middle_out_below_leaves asks for level 3, below the deepest nodes at level 2.
// middle_out_zero_leaf fails because leaf c sits at level 1 and its basis, its own forecast of 0,
// sums to zero, though r's basis is fine.
INSTANTIATE_TEST_SUITE_P(
    Reconciliation, ReconciliationRefusal,
    ::testing::Values(
        RefusalCase{"row_count", BottomUpReconciliation{}, {{1.0}, {1.0}}, "expected 5 forecast rows, got 2"},
        RefusalCase{"empty_first_row", BottomUpReconciliation{}, {{}, {}, {}, {}, {}},
                    "forecasts must contain at least one horizon"},
        RefusalCase{"ragged_before_nan", OlsReconciliation{}, {{1.0}, {1.0}, {1.0, kNaN}, {1.0}, {1.0}},
                    "all forecast rows must have the same horizon length"},
        RefusalCase{"nan", OlsReconciliation{}, {{1.0}, {1.0}, {kNaN}, {1.0}, {1.0}},
                    "forecasts must contain only finite values"},
        RefusalCase{"variance_count", WlsReconciliation{{1.0, 1.0, 1.0}}, kFive, "expected 5 reconciliation variances, got 3"},
        RefusalCase{"variance_zero", WlsReconciliation{{1.0, 1.0, 0.0, 1.0, 1.0}}, kFive,
                    "reconciliation variances must be finite and positive"},
        RefusalCase{"variance_nan", WlsReconciliation{{1.0, 1.0, kNaN, 1.0, 1.0}}, kFive,
                    "reconciliation variances must be finite and positive"},
        RefusalCase{"shrinkage_high", MinTraceReconciliation{kResidualsOfOne, 1.5}, kFive,
                    "MinT shrinkage must be finite and between 0 and 1"},
        RefusalCase{"shrinkage_nan", MinTraceReconciliation{kResidualsOfOne, kNaN}, kFive,
                    "MinT shrinkage must be finite and between 0 and 1"},
        RefusalCase{"residual_rows", MinTraceReconciliation{{{1.0, 2.0}}, 0.5}, kFive, "expected 5 forecast rows, got 1"},
        RefusalCase{"one_observation", MinTraceReconciliation{kResidualsOfOne, 0.5}, kFive,
                    "MinT residuals require at least two observations"},
        RefusalCase{"top_down_zero_basis", TopDownReconciliation{}, {{1.0}, {1.0}, {0.0}, {0.0}, {0.0}},
                    "top-down and middle-out allocation bases must have a positive finite sum"},
        RefusalCase{"top_down_negative_basis", TopDownReconciliation{}, {{1.0}, {1.0}, {2.0}, {-1.0}, {1.0}},
                    "top-down and middle-out allocation bases must be finite and nonnegative"},
        RefusalCase{"middle_out_below_leaves", MiddleOutReconciliation{3}, kFive,
                    "hierarchy has no nodes at middle-out level 3"},
        RefusalCase{"middle_out_zero_leaf", MiddleOutReconciliation{1}, {{1.0}, {1.0}, {1.0}, {1.0}, {0.0}},
                    "top-down and middle-out allocation bases must have a positive finite sum"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reconciliation, TopDownSharesTheRootForecast) {
    // The root's 100 is split by the leaf shares 1:3 into 25 and 75, and at the second step 8 is
    // split 1:1 into 4 and 4; the root row is kept.
    const ForecastRows reconciled =
        reconcile_hierarchy(reconciler(two_leaves(), TopDownReconciliation{}), {{100.0, 8.0}, {1.0, 1.0}, {3.0, 1.0}});
    EXPECT_EQ(reconciled, (ForecastRows{{100.0, 8.0}, {25.0, 4.0}, {75.0, 4.0}}));
    // Two roots, x and y, leave no single total to split.
    const std::vector<HierarchyNode> forest = {node("x"), node("y"), node("y1", "y")};
    expect_invalid_input(
        [&] { reconcile_hierarchy(reconciler(forest, TopDownReconciliation{}), {{1.0}, {1.0}, {1.0}}); },
        "top-down reconciliation requires exactly one hierarchy root");
}

TEST(Reconciliation, MiddleOutAllocatesBelowItsLevel) {
    // total over r (a, b) and leaf c: level 1 is {r, c}.
    const std::vector<HierarchyNode> nodes = {node("total"), node("r", "total"), node("a", "r"), node("b", "r"),
                                              node("c", "total")};
    const ForecastRows forecasts = {{50.0}, {12.0}, {1.0}, {3.0}, {7.0}};
    // The level-1 nodes r = 12 and c = 7 keep their forecasts. r is split by a:b = 1:3 into 3 and
    // 9, and the total is rebuilt as 12 + 7 = 19, discarding its own 50.
    EXPECT_EQ(reconcile_hierarchy(reconciler(nodes, MiddleOutReconciliation{1}), forecasts),
              (ForecastRows{{19.0}, {12.0}, {3.0}, {9.0}, {7.0}}));
    // Level 2 holds only a and b: the shallower leaf c comes out as 0.
    EXPECT_EQ(reconcile_hierarchy(reconciler(nodes, MiddleOutReconciliation{2}), forecasts),
              (ForecastRows{{4.0}, {4.0}, {1.0}, {3.0}, {0.0}}));
    // Level 0 is top-down per root, and accepts a forest.
    const std::vector<HierarchyNode> forest = {node("x"), node("x1", "x"), node("x2", "x"), node("y")};
    // x = 10 is split 1:4 into 2 and 8, and the childless root y keeps 6.
    EXPECT_EQ(reconcile_hierarchy(reconciler(forest, MiddleOutReconciliation{0}), {{10.0}, {1.0}, {4.0}, {6.0}}),
              (ForecastRows{{10.0}, {2.0}, {8.0}, {6.0}}));
}

TEST(Reconciliation, ProportionalTotal) {
    const std::vector<double> base = {2.0, -1.0, 3.0};
    // For a positive target the negative base value counts as 0: the basis 2, 0, 3 sums to 5, and
    // 10 / 5 = 2 scales it to 4, 0, 6.
    EXPECT_EQ(proportional_total_reconciliation(base, 10.0, 1.0), (std::vector<double>{4.0, 0.0, 6.0}));
    // For a negative target every value is used: the sum 4 gives a factor of -10 / 4 = -2.5.
    EXPECT_EQ(proportional_total_reconciliation(base, -10.0, 1.0), (std::vector<double>{-5.0, 2.5, -7.5}));
    // Gamma 0 returns the base unchanged.
    EXPECT_EQ(proportional_total_reconciliation(base, 10.0, 0.0), base);
    const std::vector<double> cancelling = {1.0, -1.0};
    // 1 and -1 cancel, leaving no basis to scale towards -3.
    expect_invalid_input([&] { proportional_total_reconciliation(cancelling, -3.0, 1.0); },
                         "proportional reconciliation cannot allocate a target total when the allocation basis sums "
                         "to zero");
    const std::vector<double> with_nan = {1.0, kNaN};
    // Gamma just above 1 is refused before the NaN in the base is seen.
    expect_invalid_input([&] { proportional_total_reconciliation(with_nan, 1.0, 1.0000001); },
                         "proportional reconciliation gamma must be finite and between 0 and 1");
    expect_invalid_input([&] { proportional_total_reconciliation(with_nan, 1.0, 1.0); },
                         "proportional reconciliation base values must be finite");
    // The target is checked before the base values: both hold a NaN here, and the target is
    // reported.
    expect_invalid_input([&] { proportional_total_reconciliation(with_nan, kNaN, 1.0); },
                         "proportional reconciliation target total must be finite");
    // Emptiness is checked before the target.
    expect_invalid_input([&] { proportional_total_reconciliation({}, kNaN, 1.0); },
                         "proportional reconciliation requires at least one base value");
    expect_invalid_input([] { check_allocation_bases({}); }, "reconciliation proportions require at least one value");
}

TEST(NormalEquations, PivotsOnTheLargestMagnitudeAndRefusesTinyPivots) {
    // The first column needs a row swap; the solution is exact in binary.
    EXPECT_EQ(solve_reconciliation_normal_equations({{0.0, 2.0}, {4.0, 1.0}}, {4.0, 9.0}), (std::vector<double>{1.75, 2.0}));
    // The second row is twice the first.
    expect_invalid_input([] { solve_reconciliation_normal_equations({{1.0, 2.0}, {2.0, 4.0}}, {1.0, 2.0}); },
                         "reconciliation normal equations are singular");
    // A pivot of 2e-12 is the largest entry of its column, so it is accepted and gives a solution
    // of 5e11.
    EXPECT_EQ(solve_reconciliation_normal_equations({{2e-12, 0.0}, {0.0, 1.0}}, {1.0, 1.0}),
              (std::vector<double>{1.0 / 2e-12, 1.0}));
}

// Singular means singular for the matrix's own scale: each pivot is judged against the largest
// magnitude of its column, so a system and its multiples by any power of ten are solved or refused
// alike, and a column that cancels down to rounding noise is refused however large its entries.
TEST(NormalEquations, SingularIsDecidedAgainstEachColumnsScale) {
    // The loop steps every 25 decades from 1e-150 to 1e150. The determinant is 11 times scale
    // squared, so the solution shrinks by the scale and reads 20/11 and 19/11 once multiplied
    // back.
    for (int exponent = -150; exponent <= 150; exponent += 25) {
        const double scale = std::pow(10.0, exponent);
        const std::vector<double> x =
            solve_reconciliation_normal_equations({{4.0 * scale, 1.0 * scale}, {1.0 * scale, 3.0 * scale}}, {9.0, 7.0});
        EXPECT_NEAR(x[0] * scale, 20.0 / 11.0, 1e-14) << scale;
        EXPECT_NEAR(x[1] * scale, 19.0 / 11.0, 1e-14) << scale;
        expect_invalid_input(
            [&] {
                // The columns differ by 1e-13 relative, and this is refused at every scale.
                solve_reconciliation_normal_equations({{1.0 * scale, 1.0 * scale}, {1.0 * scale, (1.0 + 1e-13) * scale}},
                                                      {1.0, 1.0});
            },
            "reconciliation normal equations are singular");
    }
    // Small entries are no reason to refuse: a column of 1e-12 beside one of 1.
    EXPECT_EQ(solve_reconciliation_normal_equations({{1e-12, 0.0}, {0.0, 1.0}}, {1.0, 1.0}),
              (std::vector<double>{1e12, 1.0}));
    // Large entries are no reason to accept: the second column is the first to 1e-16 of 1e9.
    expect_invalid_input(
        [] { solve_reconciliation_normal_equations({{1e9, 1e9 * (1.0 + 0x1p-52)}, {1e9, 1e9}}, {1.0, 2.0}); },
        "reconciliation normal equations are singular");
}

// Beyond the pivots, the solve must be trustworthy to about 1e-6: the condition of the
// equilibrated matrix times the rounding decides. A nearly dependent pair is solved while its
// condition times the rounding stays below 1e-6 and refused beyond; the unit upper triangle with
// -1 above the diagonal has every pivot 1 and a condition of about 2^n, so only the estimate sees it.
TEST(NormalEquations, ConditionDecidesWhatPivotsCannotSee) {
    // The right-hand side is the matrix times (1, 1), so the exact answer is (1, 1).
    for (const double gap : {1e-6, 1e-8}) {
        const std::vector<double> x = solve_reconciliation_normal_equations({{1.0, 1.0}, {1.0, 1.0 + gap}}, {2.0, 2.0 + gap});
        EXPECT_NEAR(x[0], 1.0, 1e-6) << gap;
        EXPECT_NEAR(x[1], 1.0, 1e-6) << gap;
    }
    // Gaps of 1e-10 and 1e-11 push the condition past the bound and are refused.
    for (const double gap : {1e-10, 1e-11}) {
        expect_invalid_input([&] { solve_reconciliation_normal_equations({{1.0, 1.0}, {1.0, 1.0 + gap}}, {2.0, 2.0 + gap}); },
                             "reconciliation normal equations are singular");
    }
    for (const std::size_t n : {std::size_t{12}, std::size_t{60}}) {
        std::vector<double> triangle(n * n, 0.0);
        for (std::size_t row = 0; row < n; ++row) {
            triangle[row * n + row] = 1.0;
            for (std::size_t column = row + 1; column < n; ++column) triangle[row * n + column] = -1.0;
        }
        if (n == 12) {
            // For n = 12 the estimate must reach n * 2^(n-1) = 24576 within 1.
            EXPECT_NEAR(ReconciliationLu::factor(triangle, n).condition(), n * std::pow(2.0, n - 1), 1.0);
        } else {
            // At n = 60 the condition is about 60 * 2^59, and factor refuses although no pivot is
            // small.
            expect_invalid_input([&] { ReconciliationLu::factor(triangle, n); }, "reconciliation normal equations are singular");
        }
    }
    // Entries formed with a relative error of 1e-7 leave a condition of 20 below the bound, 2000 above.
    const std::vector<double> modest = {1.0, 0.9, 0.9, 1.0};  // condition 19 in the 1-norm
    // The third argument sets the relative error of the entries: the same matrix is accepted at
    // 1e-8 and refused at 1e-7.
    EXPECT_NO_THROW(ReconciliationLu::factor(modest, 2, 1e-8));
    expect_invalid_input([&] { ReconciliationLu::factor(modest, 2, 1e-7); }, "reconciliation normal equations are singular");
}

TEST(NormalEquations, ComponentwiseErrorEstimatesTheLargestRowOfTheInverseTimesTheBound) {
    // || |A^-1| g ||_inf from the explicit inverse against the estimate from a few solves: a lower
    // bound, and on these matrices within the factor of three the method promises.
    std::mt19937_64 generator(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const auto random_matrix = [&](std::size_t n, double diagonal) {
        std::vector<double> matrix(n * n);
        for (std::size_t index = 0; index < n * n; ++index) matrix[index] = uniform(generator);
        for (std::size_t row = 0; row < n; ++row) matrix[row * n + row] += diagonal;
        return matrix;
    };
    std::vector<std::pair<std::vector<double>, std::size_t>> matrices = {
        {random_matrix(8, 4.0), 8}, {random_matrix(30, 0.5), 30}, {random_matrix(5, 0.0), 5}};
    std::vector<double> triangle(12 * 12, 0.0);  // condition 12 x 2^11: errors grow towards the first row
    for (std::size_t row = 0; row < 12; ++row) {
        triangle[row * 12 + row] = 1.0;
        for (std::size_t column = row + 1; column < 12; ++column) triangle[row * 12 + column] = -1.0;
    }
    matrices.emplace_back(triangle, 12);
    std::vector<double> scaled = random_matrix(6, 3.0);  // rows six decades apart
    // Indices 0 to 5 form the first row, so only that row is multiplied by 1e6.
    for (std::size_t column = 0; column < 6; ++column) scaled[column] *= 1e6;
    matrices.emplace_back(scaled, 6);
    for (const auto& [matrix, n] : matrices) {
        const ReconciliationLu lu = ReconciliationLu::factor(matrix, n);
        std::vector<double> inverse(n * n, 0.0);
        for (std::size_t row = 0; row < n; ++row) inverse[row * n + row] = 1.0;
        // Solving against the identity overwrites it with the explicit inverse, solving for n
        // right-hand sides at once.
        lu.solve(inverse, n);
        for (const double spread : {0.0, 3.0}) {
            std::vector<double> g(n);
            // Spread 0 gives weights of 1, and spread 3 scatters them between 1e-3 and 1e3.
            for (std::size_t row = 0; row < n; ++row) g[row] = std::pow(10.0, spread * uniform(generator));
            double exact = 0.0;
            for (std::size_t row = 0; row < n; ++row) {
                double sum = 0.0;
                for (std::size_t column = 0; column < n; ++column) sum += std::abs(inverse[row * n + column]) * g[column];
                exact = std::max(exact, sum);
            }
            const double estimate = lu.componentwise_error(g);
            // The estimate may exceed the exact value only by rounding, and must lie within a
            // factor of three below it.
            EXPECT_LE(estimate, exact * (1.0 + 1e-12)) << n << " " << spread;
            EXPECT_GE(estimate, exact / 3.0) << n << " " << spread;
        }
    }
}

TEST(NormalEquations, DenseSystemsAreCheckedAgainstTheBudget) {
    // The byte count is n squared times 8 times the count: 1000 * 1000 * 8 * 3 = 24,000,000
    // exactly fits, and one byte less does not.
    EXPECT_TRUE(fits_reconciliation_budget(1000, 3, 24'000'000));
    EXPECT_FALSE(fits_reconciliation_budget(1000, 3, 23'999'999));
    // (2^32) squared already exceeds 64 bits, and the overflow is reported as not fitting rather
    // than wrapping round.
    EXPECT_FALSE(fits_reconciliation_budget(std::uint64_t{1} << 32, 3, UINT64_MAX - 1));  // overflows: too large
    check_reconciliation_budget(1000, 3, 24'000'000);
    // 25001 squared times 24 gives the 15001200024 bytes quoted in the message.
    expect_invalid_input([] { check_reconciliation_budget(25001, 3, 2'000'000'000); },
                         "reconciliation would need dense 25001 x 25001 matrices taking 15001200024 bytes, above the "
                         "memory budget of 2000000000 bytes");
    EXPECT_GT(reconciliation_memory_budget(), 0u);
    // A residual copy takes rows * columns * 8 bytes, so 1000 * 3000 * 8 fits 24,000,000 exactly,
    // while 3001 columns need 24,008,000.
    check_residual_copy_budget(1000, 3000, 24'000'000);
    expect_invalid_input([] { check_residual_copy_budget(1000, 3001, 24'000'000); },
                         "reconciliation would need a copy of 1000 x 3001 residuals taking 24008000 bytes, above the "
                         "memory budget of 24000000 bytes");
    // The product overflows, and the message reports the byte count saturated at the largest
    // 64-bit value.
    expect_invalid_input([] { check_residual_copy_budget(UINT64_MAX, 2, 24'000'000); },
                         "reconciliation would need a copy of 18446744073709551615 x 2 residuals taking "
                         "18446744073709551615 bytes, above the memory budget of 24000000 bytes");
}

TEST(NormalEquations, BlockedFactorSolvesLargeSystemsWhateverTheWorkerCount) {
    // A 300 x 300 system with two right-hand sides, the size the test name calls large.
    constexpr std::size_t n = 300;
    std::mt19937_64 generator(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> matrix(n * n);
    for (double& value : matrix) value = uniform(generator);
    std::vector<double> expected(n * 2);
    for (double& value : expected) value = uniform(generator);
    std::vector<double> rhs(n * 2, 0.0);
    for (std::size_t row = 0; row < n; ++row) {
        for (std::size_t column = 0; column < 2; ++column) {
            double sum = 0.0;
            // rhs = matrix * expected, with expected stored row-major as n x 2, so expected is the
            // exact solution.
            for (std::size_t k = 0; k < n; ++k) sum += matrix[row * n + k] * expected[k * 2 + column];
            rhs[row * 2 + column] = sum;
        }
    }
    const auto solve_with = [&](std::size_t threads) {
        std::vector<double> solution = rhs;
        base::WorkerPool pool(threads);
        // Factor and solve run inside the pool so that they use its workers.
        pool.run([&] { ReconciliationLu::factor(matrix, n).solve(solution, 2); });
        return solution;
    };
    const std::vector<double> one = solve_with(1);
    // Four workers must give results bit-identical to one worker.
    EXPECT_EQ(solve_with(4), one);
    for (std::size_t index = 0; index < one.size(); ++index) EXPECT_NEAR(one[index], expected[index], 1e-9);
    // Solving for the identity gives the inverse: times the matrix, the identity again.
    std::vector<double> inverse(n * n, 0.0);
    for (std::size_t row = 0; row < n; ++row) inverse[row * n + row] = 1.0;
    ReconciliationLu::factor(matrix, n).solve(inverse, n);
    // Rows every 37 and columns every 41 sample the product of inverse and matrix.
    for (std::size_t row = 0; row < n; row += 37) {
        for (std::size_t column = 0; column < n; column += 41) {
            double sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) sum += inverse[row * n + k] * matrix[k * n + column];
            EXPECT_NEAR(sum, row == column ? 1.0 : 0.0, 1e-9);
        }
    }
}

TEST(Reconciliation, AcceleratedProductsRunInSinglePrecision) {
    // Without an adapter the test is skipped rather than failed.
    if (!testing::webgpu_available_for_tests()) GTEST_SKIP() << "no WebGPU adapter";
    // 1 + 30 + 300 nodes, 300 bottom columns, 28 steps: both products pass the 16384 threshold.
    std::vector<HierarchyNode> nodes = {node("total")};
    // The nodes are the total, 30 regions and 300 leaves, with leaf i under region i % 30.
    for (int region = 0; region < 30; ++region) {
        nodes.push_back(node("r" + std::to_string(region), "total"));
    }
    for (int leaf = 0; leaf < 300; ++leaf) {
        nodes.push_back(node("l" + std::to_string(leaf), "r" + std::to_string(leaf % 30)));
    }
    std::mt19937_64 generator(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    ForecastRows forecasts(nodes.size(), std::vector<double>(28));
    // 400 residual observations per node for MinT.
    ForecastRows residuals(nodes.size(), std::vector<double>(400));
    for (auto& row : forecasts) {
        for (double& value : row) value = 50.0 + 5.0 * normal(generator);
    }
    for (auto& row : residuals) {
        for (double& value : row) value = normal(generator);
    }
    for (const ReconciliationMethod& method :
         {ReconciliationMethod(BottomUpReconciliation{}), ReconciliationMethod(OlsReconciliation{}),
          ReconciliationMethod(MinTraceReconciliation{residuals, 0.5})}) {
        const auto on_gpu = reconciler(nodes, method, "webgpu");
        // The requested backend must really be selected, or the comparison would be CPU against
        // CPU.
        EXPECT_EQ(on_gpu.backend.selected, "webgpu");
        const ForecastRows accelerated = reconcile_hierarchy(on_gpu, forecasts);
        const ForecastRows exact = reconcile_hierarchy(reconciler(nodes, method, "cpu"), forecasts);
        double largest = 0.0;
        for (std::size_t row = 0; row < exact.size(); ++row) {
            for (std::size_t step = 0; step < 28; ++step) {
                // Relative difference with a floor of 1 in the denominator, so values near zero
                // are compared absolutely.
                largest = std::max(largest, std::abs(accelerated[row][step] - exact[row][step]) /
                                                std::max(1.0, std::abs(exact[row][step])));
            }
        }
        // Single precision must keep each value within 1e-4 of the double result.
        EXPECT_LT(largest, 1e-4);
        EXPECT_GT(largest, 0.0);  // the 32-bit path really ran
    }
}

TEST(Reconciliation, BackendSelectionRefusal) {
    // An unknown name is refused with the full list of accepted names.
    expect_invalid_input([] { reconciler(two_leaves(), BottomUpReconciliation{}, "tpu"); },
                         "unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or "
                         "webgpu");
}

}  // namespace
}  // namespace ferrolinde::core
