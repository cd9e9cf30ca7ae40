/*
 * Tests the local linear trend Kalman filter and smoother kalman_smooth, with a level and a trend
 * state. It is driven by LocalLinearTrendKalmanConfig::create(level variance, trend variance,
 * observation variance r). The state starts at the first value with trend 0 and covariance r·I,
 * where Covariance2x2 holds {P00, P01, P10, P11} row by row. Tests trace two values by hand and
 * compare a longer series with an independent matrix filter and smoother. They also check the
 * order of refusals, repair_covariance_2x2, and how forecast variance grows with the horizon.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/kalman/local_linear_trend.hpp"
#include "core/core_test_helpers.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared config: level variance 0.05, trend variance 0.005, r 1.
const LocalLinearTrendKalmanConfig kConfig = LocalLinearTrendKalmanConfig::create(0.05, 0.005, 1.0);

TEST(LocalLinearTrendKalman, TwoValuesGiveTheWorkedNumbers) {
    const double r = 1.0;
    const LocalLinearTrendKalmanOutput out = kalman_smooth(std::vector<double>{2.0, 5.0}, kConfig);
    ASSERT_EQ(out.estimates.size(), 1u);
    const LocalLinearTrendKalmanEstimate& e = out.estimates[0];
    EXPECT_EQ(e.prior_level, 2.0);
    EXPECT_EQ(e.prior_trend, 0.0);
    // F·(r·I)·Fᵀ + Q with F = [[1, 1], [0, 1]] gives [[2r + ql, r], [r, r + qt]].
    EXPECT_EQ(e.prior_covariance, (Covariance2x2{2 * r + 0.05, r, r, r + 0.005}));
    EXPECT_EQ(e.prior_level_variance, 2 * r + 0.05);
    EXPECT_EQ(e.prior_trend_variance, r + 0.005);
    // f is P00 + r, since only the level is observed.
    EXPECT_EQ(e.innovation_variance, 3 * r + 0.05);
    EXPECT_EQ(e.level_gain, (2 * r + 0.05) / (3 * r + 0.05));
    EXPECT_EQ(e.trend_gain, r / (3 * r + 0.05));
    // The innovation is 5 − 2 = 3, and each state moves by its gain times 3.
    EXPECT_EQ(e.level, 2.0 + e.level_gain * 3.0);
    EXPECT_EQ(e.trend, e.trend_gain * 3.0);
    EXPECT_EQ(e.level_variance, e.covariance[0]);
    EXPECT_EQ(e.covariance[1], e.covariance[2]);
    EXPECT_EQ(out.diagnostics.fitted_count, 1u);
    EXPECT_EQ(out.diagnostics.bic, -2.0 * out.log_likelihood);
    // The aic constant is 6 here, against 4 for the local level model.
    EXPECT_EQ(out.diagnostics.aic, 6.0 - 2.0 * out.log_likelihood);
    EXPECT_EQ(out.final_state.level, e.level);
    EXPECT_EQ(out.final_state.covariance, e.covariance);
    ASSERT_EQ(out.smoothed_states.size(), 2u);
    EXPECT_EQ(out.smoothed_states[1].level, e.level);
}

// The textbook filter and smoother with 2×2 matrices, in the standard covariance update.
TEST(LocalLinearTrendKalman, MatchesATextbookFilterAndSmoother) {
    const std::vector<double> y = {1.0, 2.3, 2.9, 4.4, 5.1, 5.8, 7.6, 8.1, 9.7, 10.2, 11.9};
    const double ql = 0.3, qt = 0.02, r = 0.8;
    const LocalLinearTrendKalmanConfig config = LocalLinearTrendKalmanConfig::create(ql, qt, r);
    using M = std::array<double, 4>;
    auto mul = [](const M& a, const M& b) {
        return M{a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
                 a[2] * b[1] + a[3] * b[3]};
    };
    auto transpose = [](const M& a) { return M{a[0], a[2], a[1], a[3]}; };
    auto add = [](const M& a, const M& b, double sign) {
        return M{a[0] + sign * b[0], a[1] + sign * b[1], a[2] + sign * b[2], a[3] + sign * b[3]};
    };
    auto inverse = [](const M& a) {
        const double d = a[0] * a[3] - a[1] * a[2];
        return M{a[3] / d, -a[1] / d, -a[2] / d, a[0] / d};
    };
    // The transition adds the trend to the level and keeps the trend.
    const M F{1, 1, 0, 1};
    const M Q{ql, 0, 0, qt};
    const std::size_t n = y.size();
    std::vector<std::array<double, 2>> x(n), prior_x(n);
    std::vector<M> P(n), prior_P(n);
    x[0] = {y[0], 0.0};
    // r·I, the same start as in the worked test.
    P[0] = M{r, 0, 0, r};
    double ll = 0.0;
    for (std::size_t t = 1; t < n; ++t) {
        prior_x[t] = {x[t - 1][0] + x[t - 1][1], x[t - 1][1]};
        prior_P[t] = add(mul(mul(F, P[t - 1]), transpose(F)), Q, 1);
        const double f = prior_P[t][0] + r;
        const double v = y[t] - prior_x[t][0];
        // The gain is the first column of the prior covariance over f.
        const double k0 = prior_P[t][0] / f, k1 = prior_P[t][2] / f;
        x[t] = {prior_x[t][0] + k0 * v, prior_x[t][1] + k1 * v};
        const M KH{k0, 0, k1, 0};
        // P = (I − K·H)·prior with H = [1, 0].
        P[t] = mul(add(M{1, 0, 0, 1}, KH, -1), prior_P[t]);
        ll += -0.5 * (std::log(2.0 * M_PI) + std::log(f) + v * v / f);
    }
    std::vector<std::array<double, 2>> s(x);
    std::vector<M> S(P);
    // t is unsigned, so the loop stops at 1 before it could wrap.
    for (std::size_t t = n - 1; t >= 1; --t) {
        // The smoother gain J = P·Fᵀ·prior⁻¹, with the 2×2 inverse written out by hand.
        const M J = mul(mul(P[t - 1], transpose(F)), inverse(prior_P[t]));
        const double d0 = s[t][0] - prior_x[t][0], d1 = s[t][1] - prior_x[t][1];
        s[t - 1] = {x[t - 1][0] + J[0] * d0 + J[1] * d1, x[t - 1][1] + J[2] * d0 + J[3] * d1};
        S[t - 1] = add(P[t - 1], mul(mul(J, add(S[t], prior_P[t], -1)), transpose(J)), 1);
    }
    const LocalLinearTrendKalmanOutput out = kalman_smooth(y, config);
    EXPECT_NEAR(out.log_likelihood, ll, 1e-11);
    for (std::size_t t = 0; t < n; ++t) {
        EXPECT_NEAR(out.smoothed_states[t].level, s[t][0], 1e-10) << t;
        EXPECT_NEAR(out.smoothed_states[t].trend, s[t][1], 1e-10) << t;
        for (std::size_t entry = 0; entry < 4; ++entry) {
            EXPECT_NEAR(out.smoothed_states[t].covariance[entry], S[t][entry], 1e-10) << t << " " << entry;
        }
    }
}

TEST(LocalLinearTrendKalman, RefusalsInTheirOrder) {
    expect_invalid_input([] { kalman_smooth(std::vector<double>{1.0}, kConfig); },
                         "local linear kalman filter requires at least two observations");
    // Aggregate initialization skips create's checks; kalman_smooth still refuses a zero trend
    // variance, and does so before the length check.
    expect_invalid_input([] { kalman_smooth(std::vector<double>{1.0}, LocalLinearTrendKalmanConfig{1, 0, 1}); },
                         "trend_process_variance must be positive and finite");
    // The level variance is checked first, then the observation variance.
    expect_invalid_input([] { local_linear_trend_kalman_new(0.0, -1.0, kNaN); },
                         "level_process_variance must be positive and finite");
    expect_invalid_input([] { local_linear_trend_kalman_new(1.0, 1.0, kNaN); },
                         "observation_variance must be positive and finite");
    expect_invalid_input([] { kalman_smooth(std::vector<double>{1.0, kNaN, kNaN}, kConfig); },
                         "kalman observation at index 1 must be finite");
    // Arguments are horizon, level and trend.
    expect_invalid_input([] { kalman_point_forecast(0, 1.0, 1.0); }, "kalman forecast horizon must be positive");
    expect_invalid_input([] { kalman_point_forecast(1, 1.0, kNaN); }, "kalman forecast state must be finite");
    const Covariance2x2 zero{0, 0, 0, 0};
    // Arguments are covariance, config, horizon, level, trend and z; the horizon is checked first.
    expect_invalid_input([&] { kalman_forecast(zero, kConfig, 0, 1.0, 1.0, -1.0); },
                         "kalman forecast horizon must be positive");
    // z is checked before the state, so a NaN level still reports z.
    expect_invalid_input([&] { kalman_forecast(zero, kConfig, 1, kNaN, 1.0, -1.0); },
                         "kalman forecast interval_z must be finite and non-negative");
    // The level and trend are checked before the covariance.
    expect_invalid_input([&] { kalman_forecast(Covariance2x2{kNaN, 0, 0, 0}, kConfig, 1, kNaN, 1.0, 1.0); },
                         "kalman final state must be finite");
    expect_invalid_input([&] { kalman_forecast(Covariance2x2{kNaN, 0, 0, 0}, kConfig, 1, 1.0, 1.0, 1.0); },
                         "kalman final covariance must be finite");
}

TEST(LocalLinearTrendKalman, CovarianceRepair) {
    const std::string name = "kalman final covariance";
    // An asymmetry within s·2^-45 is averaged away; beyond it the matrix is refused.
    const Covariance2x2 close = repair_covariance_2x2(name, Covariance2x2{2, 0.5, 0.5 + 1e-15, 2});
    // The two off-diagonal entries come back equal.
    EXPECT_EQ(close[1], close[2]);
    expect_invalid_input([&] { repair_covariance_2x2(name, Covariance2x2{2, 0.5, 0.5001, 2}); },
                         "kalman final covariance must be symmetric");
    // A diagonal entry of −1e-20 is clamped to 0.
    EXPECT_EQ(repair_covariance_2x2(name, Covariance2x2{-1e-20, 0, 0, 1}), (Covariance2x2{0, 0, 0, 1}));
    expect_invalid_input([&] { repair_covariance_2x2(name, Covariance2x2{1, 0, 0, -1e-3}); },
                         "kalman final covariance is negative (-0.001); covariance inputs are invalid or numerically "
                         "unstable");
    // A determinant slightly below zero: the off-diagonal is pulled back to √(a·d).
    EXPECT_EQ(repair_covariance_2x2(name, Covariance2x2{1, 1 + 1e-15, 1 + 1e-15, 1}), (Covariance2x2{1, 1, 1, 1}));
    // A determinant of 1 − 4 is far from zero and is refused.
    expect_invalid_input([&] { repair_covariance_2x2(name, Covariance2x2{1, 2, 2, 1}); },
                         "kalman final covariance must be positive semidefinite");
}

TEST(LocalLinearTrendKalman, ForecastVarianceAccumulatesTheTrendDisturbances) {
    const double ql = 0.05, qt = 0.005, r = 1.0;
    const std::vector<KalmanForecastRow> rows =
        kalman_forecast(Covariance2x2{0, 0, 0, 0}, kConfig, 3, 10.0, 0.5, 0.0);
    EXPECT_DOUBLE_EQ(rows[0].variance, r + ql);
    EXPECT_DOUBLE_EQ(rows[1].variance, 2 * ql + qt + r);
    // The trend variance enters with weight 1² + 2² = 5 at step 3, and the level variance once per
    // step.
    EXPECT_DOUBLE_EQ(rows[2].variance, 3 * ql + 5 * qt + r);
    // The mean is level plus k·trend: 10 + 3·0.5.
    EXPECT_EQ(rows[2].mean, 11.5);
    // With z 0 the interval collapses onto the mean.
    EXPECT_EQ(rows[2].lower, rows[2].mean);
    EXPECT_EQ(rows[2].upper, rows[2].mean);
    EXPECT_EQ(kalman_point_forecast(3, 10.0, 0.5), (std::vector<double>{10.5, 11.0, 11.5}));
    // With a covariance: k²·P11 + 2k·P01 + P00 before the disturbances.
    const KalmanForecastRow second = kalman_forecast(Covariance2x2{0.4, 0.1, 0.1, 0.2}, kConfig, 2, 0, 0, 1.0)[1];
    // At k = 2: 4·P11 + 4·P01 + P00, plus 2·ql + qt + r.
    EXPECT_DOUBLE_EQ(second.variance, 4 * 0.2 + 4 * 0.1 + 0.4 + 2 * ql + qt + r);
    // With level 0 and z 1 the upper bound is √variance.
    EXPECT_DOUBLE_EQ(second.upper, std::sqrt(second.variance));
}

}  // namespace
}  // namespace ferrolinde::core
