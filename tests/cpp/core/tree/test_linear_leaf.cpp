/*
 * Tests LinearLeafModel::fit, a weighted ridge fit with an unpenalised intercept on selected
 * feature indices. It is checked against an Eigen QR solve of the same normal equations and
 * against hand-solved systems. Further tests cover its singular and pivoting cases, its input
 * messages, the matrix overload that fits a subset of rows, and predict and leaf_value.
 */
#include <random>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/data/matrix.hpp"
#include "core/tree/linear_leaf.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

LinearLeafModel fit_rows(const std::vector<std::vector<double>>& rows, const std::vector<double>& y,
                         const std::vector<double>& w, double lambda, std::vector<std::uint64_t> features) {
    // Each span views one inner vector, and rows outlives the call because it is a parameter of
    // this function.
    std::vector<std::span<const double>> views(rows.begin(), rows.end());
    return LinearLeafModel::fit(views, y, w, lambda, std::move(features));
}

// Independent reference: the normal equations of weighted ridge with an unpenalised intercept,
// solved by Eigen's column-pivoting QR.
Eigen::VectorXd ridge_reference(const std::vector<std::vector<double>>& rows, const std::vector<double>& y,
                                const std::vector<double>& w, double lambda, const std::vector<std::uint64_t>& features) {
    const auto n = static_cast<Eigen::Index>(rows.size());
    const auto m = static_cast<Eigen::Index>(features.size() + 1);
    Eigen::MatrixXd z(n, m);
    for (Eigen::Index r = 0; r < n; ++r) {
        // Column 0 is the intercept column of ones, and column i holds feature features[i - 1], so
        // the coefficient order follows the given feature list.
        z(r, 0) = 1.0;
        for (Eigen::Index i = 1; i < m; ++i) z(r, i) = rows[r][features[i - 1]];
    }
    const Eigen::VectorXd weights = Eigen::Map<const Eigen::VectorXd>(w.data(), n);
    const Eigen::VectorXd targets = Eigen::Map<const Eigen::VectorXd>(y.data(), n);
    Eigen::MatrixXd a = z.transpose() * weights.asDiagonal() * z;
    // lambda is added from index 1 on, so the intercept stays unpenalised.
    for (Eigen::Index i = 1; i < m; ++i) a(i, i) += lambda;
    const Eigen::VectorXd b = z.transpose() * weights.asDiagonal() * targets;
    return a.colPivHouseholderQr().solve(b);
}

TEST(LinearLeafFit, MatchesRidgeReferenceOnRandomData) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.1, 2.0);
    struct Case {
        std::size_t rows;
        std::vector<std::uint64_t> features;
        double lambda;
    };
    // The cases cover two features, no penalty, a shuffled four-feature list, and no features at
    // all, where the fit reduces to a weighted mean of y.
    const std::vector<Case> cases = {{50, {0, 2}, 1.0}, {20, {1}, 0.0}, {80, {3, 0, 1, 2}, 0.25}, {9, {}, 1.0}};
    for (const auto& c : cases) {
        std::vector<std::vector<double>> rows(c.rows, std::vector<double>(4));
        std::vector<double> y(c.rows);
        std::vector<double> w(c.rows);
        for (std::size_t r = 0; r < c.rows; ++r) {
            for (auto& value : rows[r]) value = normal(rng) * 3.0;
            // Targets depend on features 0 and 2 plus unit noise, and weights lie in [0.1, 2).
            y[r] = 1.5 + 0.7 * rows[r][0] - 2.0 * rows[r][2] + normal(rng);
            w[r] = uniform(rng);
        }
        const LinearLeafModel model = fit_rows(rows, y, w, c.lambda, c.features);
        const Eigen::VectorXd expected = ridge_reference(rows, y, w, c.lambda, c.features);
        EXPECT_NEAR(model.intercept, expected(0), 1e-9);
        ASSERT_EQ(model.coefficients.size(), c.features.size());
        for (std::size_t i = 0; i < c.features.size(); ++i) {
            EXPECT_NEAR(model.coefficients[i], expected(static_cast<Eigen::Index>(i + 1)), 1e-9);
        }
        EXPECT_EQ(model.features, c.features);
    }
}

TEST(LinearLeafFit, HandExamples) {
    const std::vector<std::vector<double>> rows{{0.0}, {1.0}};
    const auto ridge = fit_rows(rows, {0.0, 1.0}, {1.0, 1.0}, 1.0, {0});
    // The normal equations [[2, 1], [1, 1 + 1]] · (a, c) = (1, 1) give a = c = 1/3.
    EXPECT_NEAR(ridge.intercept, 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(ridge.coefficients[0], 1.0 / 3.0, 1e-15);
    // Without a penalty, [[2, 1], [1, 1]] · (a, c) = (1, 1) gives a = 0 and c = 1, the exact line
    // through both points.
    const auto exact = fit_rows(rows, {0.0, 1.0}, {1.0, 1.0}, 0.0, {0});
    EXPECT_NEAR(exact.intercept, 0.0, 1e-15);
    EXPECT_NEAR(exact.coefficients[0], 1.0, 1e-15);

    const auto mean = fit_rows({{5.0}, {6.0}, {7.0}}, {1.0, 2.0, 6.0}, {1.0, 1.0, 2.0}, 1.0, {});
    // Weighted mean of y: (1 + 2 + 2 × 6) / (1 + 1 + 2) = 15/4, and lambda does not touch the
    // intercept.
    EXPECT_DOUBLE_EQ(mean.intercept, 15.0 / 4.0);
    EXPECT_TRUE(mean.coefficients.empty());

    // No weight at all: the diagonal nudge makes the intercept 0.
    const auto weightless = fit_rows({{5.0}}, {3.0}, {0.0}, 1.0, {});
    EXPECT_EQ(weightless.intercept, 0.0);
}

TEST(LinearLeafFit, SingularAndPivotCases) {
    // A feature equal to the intercept column in the middle of the system: singular.
    expect_invalid_input([] { fit_rows({{1, 0}, {1, 1}, {1, 2}}, {1, 2, 3}, {1, 1, 1}, 0.0, {0, 1}); },
                         "linear system is singular");
    // ... but as the last column the 1e-9 nudge becomes the pivot.
    const auto last = fit_rows({{1.0}, {1.0}, {1.0}}, {1.0, 2.0, 6.0}, {1.0, 1.0, 1.0}, 0.0, {0});
    // Every design column is all ones, so Zᵀ W Z has every entry 3 and Zᵀ W y has both entries 9.
    // The expected result is the mean 3 with coefficient 0.
    EXPECT_NEAR(last.coefficients[0], 0.0, 1e-12);
    EXPECT_NEAR(last.intercept, 3.0, 1e-12);
    // Row exchange needed: a tiny intercept weight with large feature values.
    const std::vector<std::vector<double>> rows{{1000.0}, {2000.0}, {3000.0}};
    // With weight 1e-3, the intercept diagonal is 0.003, while the off-diagonal entry is 6 and the
    // feature diagonal 14000.
    const auto pivoted = fit_rows(rows, {1.0, 2.0, 3.5}, {1e-3, 1e-3, 1e-3}, 0.0, {0});
    const Eigen::VectorXd expected = ridge_reference(rows, {1.0, 2.0, 3.5}, {1e-3, 1e-3, 1e-3}, 0.0, {0});
    EXPECT_NEAR(pivoted.intercept, expected(0), 1e-9);
    EXPECT_NEAR(pivoted.coefficients[0], expected(1), 1e-12);
}

TEST(LinearLeafFit, InputMessagesInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<std::vector<double>> rows;
        std::vector<double> y;
        std::vector<double> w;
        double lambda;
        std::vector<std::uint64_t> features;
        std::string message;
    };
    // Each case expects the exact invalid-input message of the rule it breaks.
    const std::vector<Case> cases = {
        {{{1}}, {1, 2}, {1}, 1.0, {0}, "X, y, and weights must have the same row count"},
        {{}, {}, {}, 1.0, {0}, "linear leaf fit requires at least one row"},
        {{{1}}, {1}, {1}, -1.0, {0}, "lambda_l2 must be finite and non-negative"},
        {{{1}}, {1}, {1}, nan, {0}, "lambda_l2 must be finite and non-negative"},
        {{{1}, {1}}, {1, nan}, {1, 1}, 1.0, {0}, "targets and weights must be finite, with non-negative weights"},
        {{{1}}, {1}, {-1}, 1.0, {0}, "targets and weights must be finite, with non-negative weights"},
        {{{1}}, {1}, {1}, 1.0, {0, 3}, "feature index 3 is out of bounds"},
        {{{nan}}, {1}, {1}, 1.0, {0}, "linear leaf features must be finite"},
    };
    for (const auto& c : cases) {
        expect_invalid_input([&] { fit_rows(c.rows, c.y, c.w, c.lambda, c.features); }, c.message);
    }
    // -0.0 as weight and as lambda counts as non-negative, and an empty feature list is valid.
    EXPECT_NO_THROW(fit_rows({{1}}, {1}, {-0.0}, -0.0, {}));
}

TEST(LinearLeafFit, MatrixOverloadMatchesRowOverload) {
    const auto matrix = FeatureMatrix(4, 2, {0, 1, 1, 3, 2, 2, 3, 7});
    const std::vector<double> y{1, 2, 4, 9};
    const std::vector<double> w{1, 2, 1, 1};
    // node_rows picks matrix rows 3, 1, 2 in that order, and y and w are indexed by the same row
    // numbers. For example, matrix row 3 is {3, 7} with y 9 and weight 1, matching the first row
    // given to the row overload.
    const std::vector<std::uint64_t> node_rows{3, 1, 2};
    const auto from_matrix = LinearLeafModel::fit(matrix, node_rows, y, w, 0.5, {0, 1});
    const auto from_rows = fit_rows({{3, 7}, {1, 3}, {2, 2}}, {9, 2, 4}, {1, 2, 1}, 0.5, {0, 1});
    // The two fits must be exactly equal, not merely close.
    EXPECT_EQ(from_matrix, from_rows);
}

TEST(LinearLeafPredict, ValueAndBounds) {
    const LinearLeafModel model{1.0, {2.0, -1.0}, {0, 2}};
    // 1 + 2 × 3 - 1 × 4 = 3; feature 1 (value 100) has no coefficient and does not enter the
    // result.
    EXPECT_EQ(model.predict(std::vector<double>{3, 100, 4}), 3.0);
    expect_invalid_input([&] { model.predict(std::vector<double>{3, 4}); }, "feature index 2 is out of bounds");
    // leaf_value on the short row returns the intercept, without the bounds error that predict
    // raises.
    EXPECT_EQ(model.leaf_value(std::vector<double>{3, 4}), 1.0);
    const LinearLeafModel extra_features{1.0, {2.0}, {0, 9}};
    // There is only one coefficient, so the test expects 1 + 2 × 3 = 7 and no bounds error for
    // index 9.
    EXPECT_EQ(extra_features.predict(std::vector<double>{3}), 7.0);
}

}  // namespace
}  // namespace ferrolinde::core
