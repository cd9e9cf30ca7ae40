/*
 * Tests that the sparse forms of the spatial filter I - theta W reproduce the dense form and
 * independent Eigen factorisations. Parameterised suites compare the log-determinants and effect
 * terms of dense and sparse filters. Others require the symmetric L D L' form and the general LU
 * form to match Eigen's own factorisations bit for bit; the L D L' reference rebuilds the
 * symmetrised matrix in the same fill-reducing order. Further tests stop a single factorisation
 * midway at an interrupt request, and check the row sums of the inverse, the size limit of the
 * dense form, and the fixed-point solve used by prediction.
 */
#include <gtest/gtest.h>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include <chrono>
#include <cmath>
#include <cstring>

#include "spatial_econ/kernels.hpp"
#include "spatial_econ/prediction.hpp"
#include "spatial_econ/spatial_filter.hpp"
#include "interrupt_probe.hpp"
#include "spatial_econ_test_helpers.hpp"

namespace ferrolinde::spatial_econ {
namespace {

// weights is a factory, so each case builds its matrix only when it runs; symmetric_form is the
// form the sparse filter must choose.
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
    // Forced methods must be honoured: Dense gives a dense filter and Sparse gives a sparse one.
    ASSERT_TRUE(dense.dense());
    ASSERT_FALSE(sparse.dense());
    EXPECT_EQ(SparseSpatialFilter(weights).symmetric_form(), GetParam().symmetric_form);
    for (double theta : {-0.95, -0.3, 0.0, 0.45, 0.998}) {
        const double expected = dense.log_abs_determinant(theta);
        // The tolerance is relative for large values and an absolute 1e-9 once |expected| is below
        // 1.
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

// The lattice and the small binary path have symmetric patterns, and the forward ring must take
// the LU form.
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

// An independent L D L' of I - theta M (m_ij = sqrt(w_ij w_ji)) by Eigen's simplicial
// factorisation, in the same fill-reducing order; for weights with w_ij = w_ji (D = I) its solve
// is the filter's solve. The filter factors the same matrix with the same arithmetic, so the two
// agree bit for bit.
struct ReferenceFactorisation {
    using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
    using Permutation = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int>;

    // Only the upper triangle is kept, because SimplicialLDLT with Eigen::Upper reads only that
    // half.
    SparseMatrix pattern;  // P M P', upper triangle with the diagonal
    Permutation permutation;

    explicit ReferenceFactorisation(const geo_core::SpatialWeights& weights) {
        const auto n = static_cast<int>(weights.n_nodes());
        // Scans a CSR row for w(row, column) and returns 0.0 if it is absent; it fetches the
        // reverse weight w_ji.
        const auto weight = [&](std::uint64_t row, std::uint64_t column) {
            for (auto entry = weights.indptr()[row]; entry < weights.indptr()[row + 1]; ++entry) {
                if (weights.indices()[entry] == column) return weights.data()[entry];
            }
            return 0.0;
        };
        std::vector<Eigen::Triplet<double, int>> triplets;
        for (int row = 0; row < n; ++row) {
            // An explicit 0.0 on each diagonal keeps a diagonal slot in the pattern, which factor
            // later sets to 1.
            triplets.emplace_back(row, row, 0.0);
            for (auto entry = weights.indptr()[row]; entry < weights.indptr()[row + 1]; ++entry) {
                const auto column = weights.indices()[entry];
                // The symmetrised value is sqrt(w_ij w_ji), so a one-way link gives 0.
                triplets.emplace_back(row, static_cast<int>(column), std::sqrt(weights.data()[entry] * weight(column, row)));
            }
        }
        SparseMatrix full(n, n);
        full.setFromTriplets(triplets.begin(), triplets.end());
        Eigen::AMDOrdering<int> ordering;
        Permutation inverse;
        // AMD returns the inverse of the permutation to apply, so it is inverted before use.
        ordering(full, inverse);
        permutation = inverse.inverse();
        pattern.resize(n, n);
        // Stores P M P' as its upper triangle, so the factorisation below can use the natural
        // order.
        pattern.selfadjointView<Eigen::Upper>() = full.selfadjointView<Eigen::Upper>().twistedBy(permutation);
        pattern.makeCompressed();
    }

    void factor(Eigen::SimplicialLDLT<SparseMatrix, Eigen::Upper, Eigen::NaturalOrdering<int>>& ldlt, double theta) const {
        SparseMatrix matrix = pattern;
        for (int column = 0; column < matrix.outerSize(); ++column) {
            for (int entry = matrix.outerIndexPtr()[column]; entry < matrix.outerIndexPtr()[column + 1]; ++entry) {
                double& value = matrix.valuePtr()[entry];
                // Works on a fresh copy of the pattern, setting the diagonal to 1 and each
                // off-diagonal to -theta m_ij, which gives P (I - theta M) P'.
                value = matrix.innerIndexPtr()[entry] == column ? 1.0 : -theta * value;
            }
        }
        ldlt.compute(matrix);
        ASSERT_EQ(ldlt.info(), Eigen::Success);
    }

    double log_abs_determinant(double theta) const {
        Eigen::SimplicialLDLT<SparseMatrix, Eigen::Upper, Eigen::NaturalOrdering<int>> ldlt;
        factor(ldlt, theta);
        double log_det = 0.0;
        // L has a unit diagonal, so log |det| is the sum of log |D_ii|; the symmetric permutation
        // leaves the determinant unchanged.
        for (Eigen::Index index = 0; index < ldlt.vectorD().size(); ++index) log_det += std::log(std::abs(ldlt.vectorD()[index]));
        return log_det;
    }

    std::vector<double> solve(double theta, const std::vector<double>& b) const {
        Eigen::SimplicialLDLT<SparseMatrix, Eigen::Upper, Eigen::NaturalOrdering<int>> ldlt;
        factor(ldlt, theta);
        const Eigen::VectorXd rhs = Eigen::Map<const Eigen::VectorXd>(b.data(), static_cast<Eigen::Index>(b.size()));
        // Solving P A P' z = P b and then undoing P gives the solution of A x = b.
        const Eigen::VectorXd permuted = permutation * rhs;
        const Eigen::VectorXd solved = ldlt.solve(permuted);
        const Eigen::VectorXd back = permutation.inverse() * solved;
        return std::vector<double>(back.data(), back.data() + back.size());
    }
};

// memcmp compares bit patterns, so 0.0 and -0.0 count as different where == would call them equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct SymmetricCase {
    const char* name;
    geo_core::SpatialWeights (*weights)();
    bool unit_scale;  // w_ij = w_ji: the solve can be compared too
};

class SymmetricFactorisation : public ::testing::TestWithParam<SymmetricCase> {};

// A stop request must be able to end one factorisation midway; the factorisation that makes this
// possible is checked against Eigen's, bit for bit, so fitted models do not move.
TEST_P(SymmetricFactorisation, MatchesEigenBitForBit) {
    const auto weights = GetParam().weights();
    const SparseSpatialFilter filter(weights);
    ASSERT_TRUE(filter.symmetric_form());
    const ReferenceFactorisation reference(weights);
    const double bound = require_positive_spatial_weight(weights);
    std::vector<double> b(weights.n_nodes());
    for (std::size_t row = 0; row < b.size(); ++row) b[row] = testing::noise(row + 17);
    for (double fraction : {-0.999, -0.4, 0.0, 0.3, 0.75, 0.999}) {
        // Theta is a fraction of the bound from require_positive_spatial_weight, so weights of
        // different scales cover the same relative range.
        const double theta = fraction * bound;
        const double expected = reference.log_abs_determinant(theta);
        const double actual = filter.log_abs_determinant(theta);
        EXPECT_TRUE(same_bits(actual, expected)) << theta << ": " << actual << " vs " << expected;
        if (!GetParam().unit_scale) continue;
        const auto solved = filter.solve(theta, b);
        const auto expected_solution = reference.solve(theta, b);
        ASSERT_EQ(solved.size(), expected_solution.size());
        std::size_t differing = 0;
        // Counting the differing rows, instead of asserting each one, keeps failure output to one
        // line per theta.
        for (std::size_t row = 0; row < solved.size(); ++row) differing += same_bits(solved[row], expected_solution[row]) ? 0 : 1;
        EXPECT_EQ(differing, 0u) << theta;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Weights, SymmetricFactorisation,
    ::testing::Values(SymmetricCase{"row_standardised_lattice_37x29", [] { return testing::lattice(37, 29); }, false},
                      SymmetricCase{"binary_lattice_40x40",
                                    [] {
                                        // Keeps the lattice's pattern but sets every stored weight
                                        // to 1.0, so w_ij = w_ji and the solve can be compared as
                                        // well.
                                        const auto standardised = testing::lattice(40, 40);
                                        std::vector<geo_core::WeightedEdge> edges;
                                        for (std::uint64_t row = 0; row < standardised.n_nodes(); ++row) {
                                            for (auto entry = standardised.indptr()[row]; entry < standardised.indptr()[row + 1]; ++entry) {
                                                edges.push_back({row, standardised.indices()[entry], 1.0});
                                            }
                                        }
                                        return testing::weights_from(standardised.n_nodes(), edges, false);
                                    },
                                    true},
                      SymmetricCase{"random_symmetric_800",
                                    [] {
                                        // Each node linked to a few pseudo-random others, with one
                                        // value per pair in both directions.
                                        std::vector<geo_core::WeightedEdge> edges;
                                        const std::uint64_t n = 800;
                                        for (std::uint64_t node = 0; node < n; ++node) {
                                            for (std::uint64_t link = 0; link < 3; ++link) {
                                                // Maps a noise value to a node index, and % n keeps
                                                // the index below n.
                                                const auto other = static_cast<std::uint64_t>((testing::noise(node * 3 + link) + 1.0) * 0.5 * n) % n;
                                                // Self-links are skipped so the diagonal stays zero.
                                                if (other == node) continue;
                                                const double value = 1.5 + testing::noise(node * 7 + link);
                                                // Both directions get the same value, so the weights
                                                // are symmetric but not unit.
                                                edges.push_back({node, other, value});
                                                edges.push_back({other, node, value});
                                            }
                                        }
                                        return testing::weights_from(n, edges, false);
                                    },
                                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// The LU form keeps Eigen's sparse LU but analyses the pattern once for every theta; each
// factorisation must equal a fresh analysis and factorisation of I - theta W bit for bit.
TEST(GeneralFactorisation, AnalysedOnceMatchesAFreshLuBitForBit) {
    using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
    const auto weights = testing::forward_ring(1500, 4);
    const SparseSpatialFilter filter(weights);
    ASSERT_FALSE(filter.symmetric_form());
    const auto n = static_cast<int>(weights.n_nodes());
    std::vector<double> b(weights.n_nodes());
    for (std::size_t row = 0; row < b.size(); ++row) b[row] = testing::noise(row + 5);
    const Eigen::Map<const Eigen::VectorXd> rhs(b.data(), n);
    // Each theta builds I - theta W from scratch and runs a fresh COLAMD analysis and
    // factorisation; this is the reference for the filter's reused analysis.
    for (double theta : {-0.999, -0.5, 0.0, 0.6, 0.999}) {
        std::vector<Eigen::Triplet<double, int>> triplets;
        for (int row = 0; row < n; ++row) {
            triplets.emplace_back(row, row, 1.0);
            for (auto entry = weights.indptr()[row]; entry < weights.indptr()[row + 1]; ++entry) {
                triplets.emplace_back(row, static_cast<int>(weights.indices()[entry]), -theta * weights.data()[entry]);
            }
        }
        SparseMatrix matrix(n, n);
        matrix.setFromTriplets(triplets.begin(), triplets.end());
        matrix.makeCompressed();
        Eigen::SparseLU<SparseMatrix, Eigen::COLAMDOrdering<int>> lu;
        lu.analyzePattern(matrix);
        lu.factorize(matrix);
        ASSERT_EQ(lu.info(), Eigen::Success);
        // Both the determinant and every component of the solve must match to the bit.
        EXPECT_TRUE(same_bits(filter.log_abs_determinant(theta), lu.logAbsDeterminant())) << theta;
        const Eigen::VectorXd expected = lu.solve(rhs);
        const auto solved = filter.solve(theta, b);
        std::size_t differing = 0;
        for (int row = 0; row < n; ++row) differing += same_bits(solved[static_cast<std::size_t>(row)], expected[row]) ? 0 : 1;
        EXPECT_EQ(differing, 0u) << theta;
    }
}

using FilterCall = void (*)(const SparseSpatialFilter&);

struct InterruptCase {
    const char* name;
    FilterCall call;
};

class FactorisationInterrupt : public ::testing::TestWithParam<InterruptCase> {};

// One factorisation of a 160 x 160 lattice looks for a stop request many times and ends at the
// one asked for halfway, for each use of the factor.
TEST_P(FactorisationInterrupt, StopsInsideOneFactorisation) {
    // A 160 by 160 lattice gives 25600 unknowns, enough for one factorisation to poll at least 8
    // times.
    const SparseSpatialFilter filter(testing::lattice(160, 160));
    ASSERT_TRUE(filter.symmetric_form());
    std::size_t polls = 0;
    {
        const ferrolinde::testing::InterruptProbe probe(0);
        GetParam().call(filter);
        polls = probe.polls();
    }
    EXPECT_GE(polls, 8u);
    // Stops at the middle poll; for example, with 9 polls counted the probe is set to (9 + 1) / 2
    // = 5.
    const ferrolinde::testing::InterruptProbe probe((polls + 1) / 2);
    EXPECT_THROW(GetParam().call(filter), base::Interrupted);
    EXPECT_TRUE(probe.interrupted());
}

INSTANTIATE_TEST_SUITE_P(
    Uses, FactorisationInterrupt,
    ::testing::Values(InterruptCase{"log_determinant", [](const SparseSpatialFilter& filter) { filter.log_abs_determinant(0.6); }},
                      InterruptCase{"solve",
                                    [](const SparseSpatialFilter& filter) {
                                        filter.solve(0.6, std::vector<double>(filter.size(), 1.0));
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// For row-standardised W every row of S sums to 1 / (1 - theta), so sum S = n / (1 - theta).
TEST(SparseSpatialFilter, RowSumsOfTheInverse) {
    const auto weights = testing::lattice(20, 30);
    // 20 by 30 = 600 units at theta = 0.4 give sum S = 600 / 0.6 = 1000. The rows of W sum to 1,
    // so S W has the same row sums, and the tolerance is 1e-9 relative to 1000.
    const EffectTerms terms = SparseSpatialFilter(weights).effect_terms(0.4);
    EXPECT_NEAR(terms.sum_s, 600.0 / 0.6, 1e-9 * 1000);
    EXPECT_NEAR(terms.sum_sw, 600.0 / 0.6, 1e-9 * 1000);
}

TEST(SpatialFilter, DenseFormRefusedAboveTheLimitAtOnce) {
    // 10001 units is one above the dense limit, and the refusal must come within a second, before
    // any dense matrix work.
    const auto weights = testing::forward_ring(10001, 1);
    const auto start = std::chrono::steady_clock::now();
    testing::expect_error([&] { SpatialFilter(weights, FilterMethod::Dense); },
                          "spatial maximum likelihood with 10001 observations exceeds the dense limit 10000");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Automatic takes the sparse form at this size, and 10000 units are still allowed in dense
    // form.
    EXPECT_FALSE(SpatialFilter(weights, FilterMethod::Automatic).dense());
    EXPECT_NO_THROW(SpatialFilter(testing::forward_ring(10000, 1), FilterMethod::Dense));
}

// The prediction's sparse direct solve (above 4096 units) against the equation it solves.
TEST(FixedPointSolve, SparseDirectSolveAboveTheDenseSize) {
    const auto weights = testing::lattice(70, 70);
    std::vector<double> mean(weights.n_nodes());
    for (std::size_t row = 0; row < mean.size(); ++row) mean[row] = testing::noise(row);
    const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
    // 70 by 70 = 4900 units is above 4096, so the sparse direct path runs.
    const auto y = solve_spatial_lag_fixed_point(mean, weights, cpu, 0.7);
    const auto lagged = spatial_lag(weights, y, cpu);
    // Checks the defining equation y - 0.7 W y = mean instead of a reference solution.
    for (std::size_t row = 0; row < y.size(); ++row) EXPECT_NEAR(y[row] - 0.7 * lagged[row], mean[row], 1e-12);
    // For row-standardised W the bound is 1 / 1 = 1, so the interval is (-1, 1) and 1.0 is
    // refused.
    testing::expect_error([&] { solve_spatial_lag_fixed_point(mean, weights, cpu, 1.0); },
                          "spatial parameter=1 is outside the admissible interval (-1, 1)");
}

TEST(FixedPointSolve, TwoUnitsAndLengthCheck) {
    const auto weights = testing::weights_from(2, {{0, 1, 1.0}, {1, 0, 1.0}}, false);
    const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
    // W swaps the two units, so y_i = 1 + 0.5 y_j, and by symmetry y = 1 / (1 - 0.5) = 2 for both.
    const auto y = solve_spatial_lag_fixed_point({1.0, 1.0}, weights, cpu, 0.5);
    EXPECT_NEAR(y[0], 2.0, 1e-15);
    EXPECT_NEAR(y[1], 2.0, 1e-15);
    testing::expect_error([&] { solve_spatial_lag_fixed_point({1.0}, weights, cpu, 0.5); },
                          "spatial lag mean length must match spatial weights");
}

}  // namespace
}  // namespace ferrolinde::spatial_econ
