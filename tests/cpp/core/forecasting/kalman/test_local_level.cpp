/*
 * Tests the local-level Kalman filter and smoother, local_level_kalman_smooth(values, q, r). It
 * returns per-step filter estimates, smoothed states, the final state and fit diagnostics. The
 * first value sets the state to that level with variance r, and each later value produces one
 * estimate. One test traces two values by hand, and another compares ten values with an
 * independent textbook filter and Rauch–Tung–Striebel smoother. The tests also cover the forecast
 * distribution, the order of refusals, and the variance clamp non_negative_variance.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/kalman/local_level.hpp"
#include "core/core_test_helpers.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LocalLevelKalman, OneValueHasNoEstimatesAndUndefinedStatistics) {
    // q = 0.05 and r = 2.0; with one value there is nothing to filter, so the state is the value
    // with variance r.
    const LocalLevelKalmanOutput out = local_level_kalman_smooth(std::vector<double>{4.5}, 0.05, 2.0);
    EXPECT_TRUE(out.estimates.empty());
    ASSERT_EQ(out.smoothed_states.size(), 1u);
    EXPECT_EQ(out.smoothed_states[0].step, 0u);
    EXPECT_EQ(out.smoothed_states[0].level, 4.5);
    EXPECT_EQ(out.smoothed_states[0].variance, 2.0);
    EXPECT_EQ(out.final_state.level, 4.5);
    EXPECT_EQ(out.final_state.variance, 2.0);
    const KalmanDiagnostics& d = out.diagnostics;
    EXPECT_EQ(d.observation_count, 1u);
    EXPECT_EQ(d.fitted_count, 0u);
    EXPECT_EQ(d.log_likelihood, 0.0);
    EXPECT_EQ(out.log_likelihood, 0.0);
    // With a log-likelihood of 0 the aic is the constant term 4, while the bic and the error
    // statistics have no fitted step and are NaN.
    EXPECT_EQ(d.aic, 4.0);
    for (double value : {d.bic, d.mse, d.rmse, d.mae, d.mean_standardized_innovation,
                         d.max_abs_standardized_innovation}) {
        EXPECT_TRUE(std::isnan(value));
    }
}

TEST(LocalLevelKalman, TwoValuesGiveTheWorkedNumbers) {
    const double q = 0.05;
    const double r = 1.0;
    const LocalLevelKalmanOutput out = local_level_kalman_smooth(std::vector<double>{1.0, 3.0}, q, r);
    ASSERT_EQ(out.estimates.size(), 1u);
    const LocalLevelKalmanEstimate& e = out.estimates[0];
    EXPECT_EQ(e.step, 1u);
    EXPECT_EQ(e.observed, 3.0);
    EXPECT_EQ(e.prior_level, 1.0);
    // The prior variance is the initial variance r = 1 plus q = 0.05.
    EXPECT_EQ(e.prior_variance, 1.05);
    // f is the prior variance plus r: 1.05 + 1.
    EXPECT_EQ(e.innovation_variance, 2.05);
    EXPECT_EQ(e.innovation, 2.0);
    // The gain is prior variance / f.
    EXPECT_EQ(e.gain, 1.05 / 2.05);
    EXPECT_DOUBLE_EQ(e.level, 1.0 + 2.0 * 1.05 / 2.05);
    EXPECT_DOUBLE_EQ(e.variance, 1.05 / 2.05);  // p·r / f
    // The Gaussian log density of innovation 2 with variance 2.05.
    EXPECT_DOUBLE_EQ(e.log_likelihood, -0.5 * (4.0 / 2.05 + std::log(2.05) + std::log(2.0 * M_PI)));
    const double filtered_variance = e.variance;
    // The smoother gain is the filtered variance at step 0 over the prior at step 1: 1 / 1.05.
    EXPECT_DOUBLE_EQ(out.smoothed_states[0].variance, 1.0 + std::pow(1.0 / 1.05, 2) * (filtered_variance - 1.05));
    EXPECT_DOUBLE_EQ(out.smoothed_states[0].level, 1.0 + (1.0 / 1.05) * (e.level - 1.0));
    // The last smoothed state equals the last filtered state.
    EXPECT_EQ(out.smoothed_states[1].level, e.level);
    const KalmanDiagnostics& d = out.diagnostics;
    EXPECT_EQ(d.fitted_count, 1u);
    // The one innovation is 2, so mse is 4 and mae is 2.
    EXPECT_EQ(d.mse, 4.0);
    EXPECT_EQ(d.mae, 2.0);
    // With one fitted step the bic reduces to −2·ll.
    EXPECT_EQ(d.bic, -2.0 * d.log_likelihood);
    EXPECT_EQ(d.aic, 4.0 - 2.0 * d.log_likelihood);
    // The standardized innovation is v / √f.
    EXPECT_EQ(d.max_abs_standardized_innovation, 2.0 / std::sqrt(2.05));
}

// An independent filter and Rauch–Tung–Striebel smoother in the textbook (non-Joseph) form.
TEST(LocalLevelKalman, MatchesATextbookFilterAndSmoother) {
    const std::vector<double> y = {10.2, 11.0, 9.7, 12.4, 12.9, 11.8, 13.5, 14.1, 13.0, 15.2};
    const double q = 0.4;
    const double r = 1.3;
    const std::size_t n = y.size();
    std::vector<double> a(n), P(n), prior_a(n), prior_P(n);
    // The same start as the code under test: the level is the first value and the variance is r.
    a[0] = y[0];
    P[0] = r;
    double ll = 0.0;
    for (std::size_t t = 1; t < n; ++t) {
        prior_a[t] = a[t - 1];
        prior_P[t] = P[t - 1] + q;
        const double f = prior_P[t] + r;
        const double v = y[t] - prior_a[t];
        a[t] = prior_a[t] + prior_P[t] / f * v;
        // This is the plain (1 − K)·P update, not the Joseph form.
        P[t] = (1.0 - prior_P[t] / f) * prior_P[t];
        ll += -0.5 * (std::log(2.0 * M_PI) + std::log(f) + v * v / f);
    }
    std::vector<double> s(a), S(P);
    // t is unsigned, so the loop runs from n−1 down to 1 and stops before t would wrap.
    for (std::size_t t = n - 1; t >= 1; --t) {
        const double j = P[t - 1] / prior_P[t];
        s[t - 1] = a[t - 1] + j * (s[t] - prior_a[t]);
        S[t - 1] = P[t - 1] + j * j * (S[t] - prior_P[t]);
    }
    const LocalLevelKalmanOutput out = local_level_kalman_smooth(y, q, r);
    EXPECT_NEAR(out.log_likelihood, ll, 1e-12);
    for (std::size_t t = 0; t < n; ++t) {
        EXPECT_NEAR(out.smoothed_states[t].level, s[t], 1e-12) << t;
        EXPECT_NEAR(out.smoothed_states[t].variance, S[t], 1e-12) << t;
        if (t > 0) {
            // Estimates start at step 1, so estimate t−1 belongs to step t.
            EXPECT_NEAR(out.estimates[t - 1].variance, P[t], 1e-12) << t;
        }
    }
    EXPECT_EQ(out.final_state.level, out.estimates.back().level);
}

TEST(LocalLevelKalman, RefusalsInTheirOrder) {
    // Order shown: r is checked before emptiness (an empty input with r 0 reports r), and q is
    // checked before r (−0.0 with a NaN r reports q), then finiteness by index.
    expect_invalid_input([] { local_level_kalman_smooth(std::vector<double>{}, 0.05, 1.0); },
                         "local level kalman filter requires at least one observation");
    expect_invalid_input([] { local_level_kalman_smooth(std::vector<double>{}, 0.05, 0.0); },
                         "observation_variance must be positive and finite");
    expect_invalid_input([] { local_level_kalman_smooth(std::vector<double>{1}, -0.0, kNaN); },
                         "level_process_variance must be positive and finite");
    expect_invalid_input([] { local_level_kalman_smooth(std::vector<double>{1, 2, 3, kNaN, kInf}, 0.05, 1.0); },
                         "kalman observation at index 3 must be finite");
    // Positive subnormal variances pass the rule.
    EXPECT_NO_THROW(local_level_kalman_config_new(5e-324, 1.0));
    expect_invalid_input([] { local_level_kalman_config_new(1.0, kInf); },
                         "observation_variance must be positive and finite");
}

TEST(LocalLevelKalman, ForecastDistributionAndItsRefusals) {
    // Arguments are horizon, level, final variance, q, r and interval z; the variance at step k is
    // k·q + final variance + r.
    const std::vector<KalmanForecastRow> rows = local_level_kalman_forecast(3, 2.0, 0.5, 0.25, 1.0, 2.0);
    ASSERT_EQ(rows.size(), 3u);
    for (std::uint64_t k = 1; k <= 3; ++k) {
        const KalmanForecastRow& row = rows[k - 1];
        EXPECT_EQ(row.step, k);
        EXPECT_EQ(row.mean, 2.0);
        EXPECT_EQ(row.variance, (static_cast<double>(k) * 0.25 + 0.5) + 1.0);
        EXPECT_EQ(row.lower, 2.0 - 2.0 * std::sqrt(row.variance));
        EXPECT_EQ(row.upper, 2.0 + 2.0 * std::sqrt(row.variance));
    }
    // A final variance of −0.0 is accepted, and z 0 collapses the interval onto the mean.
    const KalmanForecastRow point = local_level_kalman_forecast(1, 2.0, -0.0, 0.25, 1.0, 0.0)[0];
    EXPECT_EQ(point.lower, point.mean);
    EXPECT_EQ(point.upper, point.mean);
    EXPECT_NO_THROW(local_level_kalman_forecast(1, 2.0, 0.5, 0.25, 1.0, -0.0));
    // The point forecast just repeats the level.
    EXPECT_EQ(local_level_kalman_point_forecast(2, 1.5), (std::vector<double>{1.5, 1.5}));

    expect_invalid_input([] { local_level_kalman_point_forecast(0, 1.0); },
                         "local level kalman forecast horizon must be positive");
    expect_invalid_input([] { local_level_kalman_point_forecast(1, kInf); },
                         "local level kalman final level must be finite");
    // q is checked first, before the horizon.
    expect_invalid_input([] { local_level_kalman_forecast(0, 1.0, 1.0, 0.0, 1.0, -1.0); },
                         "level_process_variance must be positive and finite");
    expect_invalid_input([] { local_level_kalman_forecast(0, 1.0, 1.0, 1.0, 1.0, -1.0); },
                         "kalman forecast horizon must be positive");
    // z is checked before the final state, so a NaN level with negative variance still reports z.
    expect_invalid_input([] { local_level_kalman_forecast(1, kNaN, -1.0, 1.0, 1.0, -1.0); },
                         "kalman forecast interval_z must be finite and non-negative");
    expect_invalid_input([] { local_level_kalman_forecast(1, 1.0, 1.0, 1.0, 1.0, kInf); },
                         "kalman forecast interval_z must be finite and non-negative");
    // Even −1e-300 is refused as a final variance here; there is no clamp.
    expect_invalid_input([] { local_level_kalman_forecast(1, 1.0, -1e-300, 1.0, 1.0, 1.0); },
                         "local level kalman final state must be finite with non-negative variance");
    expect_invalid_input([] { local_level_kalman_forecast(1, kNaN, 1.0, 1.0, 1.0, 1.0); },
                         "local level kalman final state must be finite with non-negative variance");
}

TEST(KalmanVarianceRule, ClampsRoundingNoiseAndRefusesTheRest) {
    // Arguments are name, value and scale; values at or above zero pass through.
    EXPECT_EQ(non_negative_variance("v", 2.5, 1.0), 2.5);
    // −0.0 comes back as +0.0.
    EXPECT_EQ(std::signbit(non_negative_variance("v", -0.0, 1.0)), false);
    // −1e-15 lies within scale·2^-45 (about 2.8e-14) and is clamped to 0.
    EXPECT_EQ(non_negative_variance("v", -1e-15, 1.0), 0.0);
    // −1e-13 is beyond the tolerance; the message prints the value in fixed notation.
    expect_invalid_input([] { non_negative_variance("v", -1e-13, 1.0); },
                         "v is negative (-0.0000000000001); covariance inputs are invalid or numerically unstable");
    // NaN is refused with its own message.
    expect_invalid_input([] { non_negative_variance("v", kNaN, 1.0); }, "v must be finite");
    // A zero scale still leaves the smallest normal double times 2^-45 of room.
    expect_invalid_input([] { non_negative_variance("v", -1e-300, 0.0); },
                         std::string("v is negative (-0.") + std::string(299, '0') +
                             "1); covariance inputs are invalid or numerically unstable");
}

}  // namespace
}  // namespace ferrolinde::core
