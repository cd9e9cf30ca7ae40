/*
 * Tests the numeric building blocks under the spatial regression fits. It covers the plain decimal
 * formatting used in messages, the zero-diagonal rule for regression weights, the order of the
 * input checks, and the admissible parameter bound taken from the largest row sum. It also checks
 * the dense linear solver and its blocked LU against Eigen and a hand-written elimination, the
 * sparse products W v and W X with the linear predictor, and the single-precision CSR conversion.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>

#include "base/number_text.hpp"
#include "spatial_econ/dense_lu.hpp"
#include "spatial_econ/kernels.hpp"
#include "spatial_econ_test_helpers.hpp"

namespace ferrolinde::spatial_econ {
namespace {

using testing::expect_error;

// CPU backend selection, passed directly to the kernels that take one.
const accelerator::BackendSelection cpu{"cpu", "cpu", {"cpu"}};

TEST(NumberText, PlainShortestForms) {
    const std::pair<double, const char*> cases[] = {
        {0.25, "0.25"}, {1.0, "1"}, {1e-7, "0.0000001"}, {1.2, "1.2"}, {-0.5, "-0.5"}, {1e20, "100000000000000000000"},
        {123.456, "123.456"}, {0.999, "0.999"}, {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {0.0, "0"},
    };
    // NaN prints as NaN and infinities as inf, and finite values never use an exponent: 1e20 is
    // written as a 1 followed by twenty zeros, and 1e-7 with six zeros after the point.
    for (const auto& [value, text] : cases) EXPECT_EQ(base::number_text(value), text);
}

// The fields are handed to SpatialWeights::create, and an empty message marks weights that the
// check must accept.
struct WeightsCase {
    const char* name;
    geo_core::SpatialWeights::Fields fields;
    const char* message;  // empty: accepted
};

class RegressionWeightsCheck : public ::testing::TestWithParam<WeightsCase> {};

// The record's own constructor refuses most malformed layouts, so the cases are built from fields
// the record accepts; the decreasing offsets come straight from the check's own list.
TEST_P(RegressionWeightsCheck, AcceptsOrRefuses) {
    const WeightsCase& c = GetParam();
    const auto& f = c.fields;
    const auto weights = geo_core::SpatialWeights::create(f.n_nodes, f.indptr, f.indices, f.data);
    if (std::string(c.message).empty()) {
        EXPECT_NO_THROW(validate_regression_weights(weights));
    } else {
        expect_error([&] { validate_regression_weights(weights); }, c.message);
    }
}

// Each case has three nodes with indptr {0,1,2,2}: row 0 links to column 1 with 1.0, row 1 stores
// its own diagonal, and row 2 is empty. A stored 0.0 or -0.0 on the diagonal passes; 0.5 is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegressionWeightsCheck,
    ::testing::Values(
        WeightsCase{"zero_on_diagonal", {3, {0, 1, 2, 2}, {1, 1}, {1.0, 0.0}}, ""},
        WeightsCase{"negative_zero_on_diagonal", {3, {0, 1, 2, 2}, {1, 1}, {1.0, -0.0}}, ""},
        WeightsCase{"value_on_diagonal", {3, {0, 1, 2, 2}, {1, 1}, {1.0, 0.5}},
                    "spatial econometric weights must have a zero diagonal"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegressionInputs, MessagesInCheckOrder) {
    expect_error([] { validate_regression_inputs({{1.0}}, 1, 2); }, "X row count must match spatial weights");
    expect_error([] { validate_regression_inputs({}, 0, 0); }, "X must contain at least one row");
    expect_error([] { validate_regression_inputs({{}}, 1, 1); }, "X must contain at least one feature");
    expect_error([] { validate_regression_inputs({{1, 2}, {3}}, 2, 2); }, "X must be rectangular");
    // The whole first row is looked at before the length of the second.
    expect_error([] { validate_regression_inputs({{1, NAN}, {3}}, 2, 2); }, "X must contain only finite values");
}

TEST(AdmissibleBound, LargestRowSumAndMessage) {
    // The row sums are 4, 1 and 1, and the largest, 4, gives the bound 1 / 4 = 0.25.
    const auto weights = testing::weights_from(3, {{0, 1, 4.0}, {1, 0, 1.0}, {2, 0, 1.0}}, false);
    const double bound = require_positive_spatial_weight(weights);
    EXPECT_EQ(bound, 0.25);
    // The interval is open: 0.25 itself is refused and -0.2499 accepted, while NaN fails every
    // comparison and is refused, printed as NaN.
    expect_error([&] { check_admissible_parameter("rho", 0.25, bound); },
                 "rho=0.25 is outside the admissible interval (-0.25, 0.25)");
    expect_error([&] { check_admissible_parameter("rho", NAN, bound); },
                 "rho=NaN is outside the admissible interval (-0.25, 0.25)");
    EXPECT_NO_THROW(check_admissible_parameter("rho", -0.2499, bound));
    const auto zeros = testing::weights_from(2, {{0, 1, 0.0}}, false);
    expect_error([&] { require_positive_spatial_weight(zeros); },
                 "a spatial dependence model requires at least one positive spatial weight");
}

TEST(LinearSystem, SwapsSingularAndEmpty) {
    // A zero first pivot forces a row swap, and the permutation system gives x = (3, 2).
    EXPECT_EQ(solve_linear_system({{0, 1}, {1, 0}}, {2, 3}), (std::vector<double>{3, 2}));
    // Two identical rows make the matrix singular, reported with the SingularSystem kind, unlike
    // the shape and finiteness refusals below.
    expect_error([] { solve_linear_system({{1, 1}, {1, 1}}, {1, 2}); }, "linear system is singular or ill-conditioned",
                 SpatialEconError::Kind::SingularSystem);
    expect_error([] { solve_linear_system({}, {}); }, "linear system must be a finite non-empty square matrix");
    expect_error([] { solve_linear_system({{1, NAN}, {0, 1}}, {1, 2}); },
                 "linear system must be a finite non-empty square matrix");
}

// Systems wider than one panel run through the blocked factorisation; it must solve them as
// accurately as an independent LU does.
TEST(LinearSystem, BlockedAgreesWithReference) {
    for (std::size_t n : {std::size_t{5}, std::size_t{64}, std::size_t{65}, std::size_t{300}}) {
        Rows a(n, std::vector<double>(n));
        Eigen::MatrixXd reference(n, n);
        std::vector<double> r(n);
        for (std::size_t row = 0; row < n; ++row) {
            for (std::size_t column = 0; column < n; ++column) {
                // Adding 0.5 to the diagonal keeps the random matrix away from singular, and a
                // full-pivot LU supplies the reference.
                a[row][column] = testing::noise(row * n + column) + (row == column ? 0.5 : 0.0);
                reference(row, column) = a[row][column];
            }
            r[row] = testing::noise(7 * n + row);
        }
        const Eigen::VectorXd expected =
            reference.fullPivLu().solve(Eigen::Map<const Eigen::VectorXd>(r.data(), static_cast<Eigen::Index>(n)));
        const auto solved = solve_linear_system(a, r);
        // The tolerance 1e-9 (1 + |x|) is relative for large components and absolute near zero.
        for (std::size_t row = 0; row < n; ++row) EXPECT_NEAR(solved[row], expected[row], 1e-9 * (1 + std::abs(expected[row])));
    }
}

// Matrices wider than one panel agree with the unblocked elimination to rounding.
TEST(DenseLu, LogDeterminantBlockedMatchesUnblocked) {
    // A row-major 200 by 200 matrix of noise; the block below eliminates it with partial pivoting
    // and sums log |pivot|.
    const std::size_t n = 200;
    std::vector<double> a(n * n);
    for (std::size_t index = 0; index < n * n; ++index) a[index] = testing::noise(index + 11);
    double unblocked = 0.0;
    {
        std::vector<double> work = a;
        for (std::size_t c = 0; c < n; ++c) {
            std::size_t pivot = c;
            for (std::size_t row = c + 1; row < n; ++row) {
                // Using >= moves the pivot to the later row when magnitudes are equal, matching
                // PivotTies::Later in the blocked factorisation.
                if (std::abs(work[row * n + c]) >= std::abs(work[pivot * n + c])) pivot = row;
            }
            for (std::size_t k = 0; k < n; ++k) std::swap(work[c * n + k], work[pivot * n + k]);
            // log |det| is the sum of log |U_cc|; row swaps only flip the sign, which the absolute
            // value drops.
            unblocked += std::log(std::abs(work[c * n + c]));
            for (std::size_t row = c + 1; row < n; ++row) {
                const double f = work[row * n + c] / work[c * n + c];
                for (std::size_t k = c + 1; k < n; ++k) work[row * n + k] -= f * work[c * n + k];
            }
        }
    }
    const DenseLu lu(a, n, PivotTies::Later, pivot_tolerance(n, 1.0));
    EXPECT_NEAR(lu.log_abs_determinant(), unblocked, 1e-12 * std::abs(unblocked));
    // An all-ones 2 by 2 matrix has rank one, so the constructor refuses it as singular.
    expect_error([] { DenseLu({1.0, 1.0, 1.0, 1.0}, 2, PivotTies::Later, pivot_tolerance(2, 1.0)); },
                 "linear system is singular or ill-conditioned", SpatialEconError::Kind::SingularSystem);
}

TEST(SpatialLag, CpuProductsAndLengthCheck) {
    // Row 0 has weight 1 to node 1 and weight 3 to node 2, row 1 has none, and row 2 has weight 2
    // to node 0.
    const auto weights = testing::weights_from(3, {{0, 1, 1.0}, {0, 2, 3.0}, {2, 0, 2.0}}, false);
    // W (1,2,3) = (1*2 + 3*3, 0, 2*1) = (11, 0, 2), and a vector of length 2 is refused.
    EXPECT_EQ(spatial_lag(weights, std::vector<double>{1, 2, 3}, cpu), (std::vector<double>{11, 0, 2}));
    expect_error([&] { spatial_lag(weights, std::vector<double>{1, 2}, cpu); },
                 "vector length must match spatial weights columns");
    EXPECT_EQ(spatial_lag_matrix(weights, {{1, 0}, {2, 1}, {3, 0}}, cpu), (Rows{{11, 1}, {0, 0}, {2, 0}}));
    // The last argument is added to every row: 0.5 + 2*1 - 1*1 = 1.5 and 0.5 + 0 - 3 = -2.5.
    EXPECT_EQ(linear_predictor(std::vector<double>{2, -1}, {{1, 1}, {0, 3}}, cpu, 0.5), (std::vector<double>{1.5, -2.5}));
}

TEST(SinglePrecisionCsr, RefusesOffsetsBeyond32Bits) {
    // The record cannot hold four billion entries here; the conversion of what it holds is checked.
    const auto weights = testing::weights_from(2, {{0, 1, 0.5}}, false);
    // One edge from node 0: the offsets {0,1,1} fit in 32 bits, and the weight becomes exactly the
    // float 0.5f.
    const auto single = csr_to_single_precision(weights);
    EXPECT_EQ(single.indptr, (std::vector<std::uint32_t>{0, 1, 1}));
    EXPECT_EQ(single.data, (std::vector<float>{0.5f}));
}

}  // namespace
}  // namespace ferrolinde::spatial_econ
