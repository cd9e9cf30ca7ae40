/*
 * Tests for the state-space filters and for the reference-path decoders. The filters are the
 * forward extended filter, the RTS smoother, the continuation and the unscented reference filter.
 * The decoders are Viterbi and posterior mean, and both follow a series along a piecewise-linear
 * reference signal. Expected values are rebuilt by hand: innovation variances, Gaussian
 * log-likelihoods and the Viterbi path cost. The tests also check how the smoother, the
 * continuation and the unscented filter relate to the forward pass.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_test_helpers.hpp"
#include "core/forecasting/sequence/reference_path.hpp"
#include "core/forecasting/sequence/state_space.hpp"
#include "sequence_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::with;
using testing::sequence_series;

// Axis knots 0 and 10 map to signals 0 and 10, so the signal equals the axis and the slope is 1
// across the range.
const ReferenceSignal kLine{{0.0, 10.0}, {0.0, 10.0}};

TEST(StateSpace, SingleZeroResidualUpdate) {
    // One target and one unlabelled row. Pinning the start axis at 5 makes the predicted signal 5
    // equal the target, so the innovation is 0.
    SequenceSeries series = sequence_series("s", {5.0}, 1);
    series.rows[0].reference_axis = 5.0;
    const StateSpacePathResult result = state_space_forward_ekf(series, kLine, SequenceStateSpaceConfig{});
    ASSERT_EQ(result.points.size(), 2u);
    const double s = 1.0 + 0.01;  // slope² × initial axis variance + observation variance
    EXPECT_EQ(result.points[0].innovation, 0.0);
    EXPECT_DOUBLE_EQ(*result.points[0].innovation_variance, s);
    // With a zero innovation, the Gaussian term reduces to -0.5·log(2π·s).
    EXPECT_DOUBLE_EQ(result.log_likelihood, -0.5 * std::log(6.283185307179586 * s));
    // The unlabelled row has no target, so it has no innovation and no observation.
    EXPECT_FALSE(result.points[1].innovation.has_value());
    EXPECT_FALSE(result.points[1].observed.has_value());
    // The covariance stays symmetric after the update.
    EXPECT_EQ(result.points[0].covariance[0][1], result.points[0].covariance[1][0]);
}

TEST(StateSpace, InferredStartSkipsTheFirstUpdate) {
    // Knots 1 and 3 have signals equally near the target 2: the lower index wins.
    const ReferenceSignal reference{{0.0, 1.0, 2.0, 3.0}, {0.0, 1.0, 5.0, 3.0}};
    // No reference_axis is given, so the start is inferred from the first target of 2. That target
    // is spent on the inference, which leaves row 0 without an update and makes row 1 the only
    // log-likelihood term.
    const SequenceSeries series = sequence_series("s", {2.0, 2.5}, 1);
    const StateSpacePathResult result = state_space_forward_ekf(series, reference, SequenceStateSpaceConfig{});
    EXPECT_EQ(result.points[0].predicted_axis, 1.0);
    EXPECT_FALSE(result.points[0].innovation.has_value());
    EXPECT_TRUE(result.points[1].innovation.has_value());
    const double s = *result.points[1].innovation_variance;
    const double y = *result.points[1].innovation;
    // The full Gaussian term -0.5·(y²/s + log 2πs) for the single update.
    EXPECT_DOUBLE_EQ(result.log_likelihood, -0.5 * (y * y / s + std::log(6.283185307179586 * s)));
}

TEST(StateSpace, StartOutsideTheRangeIsClamped) {
    SequenceSeries series = sequence_series("s", {10.0}, 1);
    // A start of 25 lies past the last knot, so it is clamped to 10, where the signal equals the
    // target 10.
    series.rows[0].reference_axis = 25.0;
    const StateSpacePathResult result = state_space_forward_ekf(series, kLine, SequenceStateSpaceConfig{});
    EXPECT_EQ(result.points[0].innovation, 0.0);  // the first target is used at the clamped start
    for (const StateSpacePoint& point : result.points) {
        EXPECT_GE(point.predicted_axis, 0.0);
        EXPECT_LE(point.predicted_axis, 10.0);
    }
}

TEST(StateSpace, RatesNeedTheirVariance) {
    SequenceSeries series = sequence_series("s", {2.0, 3.0}, 2);
    const auto plain = state_space_forward_ekf(series, kLine, SequenceStateSpaceConfig{});
    // Every row carries a rate of 5. Under the default config this run matches the plain one
    // exactly, so rates are not used.
    for (auto& row : series.rows) row.auxiliary_rate = 5.0;
    const auto ignored = state_space_forward_ekf(series, kLine, SequenceStateSpaceConfig{});
    EXPECT_EQ(ignored.points.back().predicted_rate, plain.points.back().predicted_rate);
    const auto used =
        state_space_forward_ekf(series, kLine, with<SequenceStateSpaceConfig>([&](auto& o) { o.rate_observation_variance = 0.1; }));
    EXPECT_GT(used.points.back().predicted_rate, plain.points.back().predicted_rate);
}

TEST(StateSpace, SmootherAndContinuation) {
    // Four targets and three unlabelled rows give seven points, r0 to r6.
    const SequenceSeries series = sequence_series("s", {1.0, 2.0, 2.5, 3.5}, 3);
    const SequenceStateSpaceConfig config{};
    const auto forward = state_space_forward_ekf(series, kLine, config);
    const auto smoothed = state_space_rts_smoother(series, kLine, config);
    // The smoother keeps the forward pass's log-likelihood and innovations, and its last point
    // equals the filtered one because smoothing runs backward from there.
    EXPECT_EQ(smoothed.log_likelihood, forward.log_likelihood);
    EXPECT_EQ(smoothed.points.back().predicted_axis, forward.points.back().predicted_axis);
    EXPECT_EQ(smoothed.points.back().covariance, forward.points.back().covariance);
    for (std::size_t row = 0; row < series.rows.size(); ++row) {
        EXPECT_EQ(smoothed.points[row].innovation, forward.points[row].innovation);
    }
    // Row 1 differs because the backward pass folds in later observations.
    EXPECT_NE(smoothed.points[1].predicted_axis, forward.points[1].predicted_axis);
    // The continuation covers only the three unlabelled rows, starting at r4, with the forward
    // filter's values.
    const auto continuation = state_space_continuation(series, kLine, config);
    ASSERT_EQ(continuation.size(), 3u);
    EXPECT_EQ(continuation[0].row_id, "r4");
    EXPECT_EQ(continuation[0].predicted_axis, forward.points[4].predicted_axis);
}

TEST(StateSpace, UnscentedMatchesExtendedOnALine) {
    // On a linear curve, with sigma points inside the range, both updates are exact and agree; the
    // centre weight of about -1e6 (alpha 0.001) costs the unscented mean some six digits.
    SequenceSeries series = sequence_series("s", {4.0, 4.4, 5.1, 5.3}, 2);
    // Both filters start from the same pinned axis.
    series.rows[0].reference_axis = 4.0;
    const SequenceStateSpaceConfig config{};
    const auto extended = state_space_forward_ekf(series, kLine, config);
    const auto unscented = state_space_ukf_reference(series, kLine, config);
    EXPECT_NEAR(unscented.log_likelihood, extended.log_likelihood, 1e-7);
    for (std::size_t row = 0; row < series.rows.size(); ++row) {
        EXPECT_NEAR(unscented.points[row].predicted_axis, extended.points[row].predicted_axis, 1e-7);
        EXPECT_NEAR(unscented.points[row].predicted_rate, extended.points[row].predicted_rate, 1e-7);
        EXPECT_NEAR(unscented.points[row].covariance[0][0], extended.points[row].covariance[0][0], 1e-7);
    }
}

// Each bad input is refused by a check before any filtering, including the smoother's check of its
// config.
TEST(StateSpace, ValidationComesFirst) {
    expect_invalid_input([] { state_space_forward_ekf(sequence_series("s", {1.0}, 0), kLine, {}); },
                         "sequence series requires at least two rows");
    expect_invalid_input([] { state_space_forward_ekf(sequence_series("s", {1.0}, 1), ReferenceSignal{}, {}); },
                         "reference signal requires matching axis/signal arrays with at least two points");
    expect_invalid_input(
        [] {
            state_space_rts_smoother(sequence_series("s", {1.0}, 1), kLine,
                                     with<SequenceStateSpaceConfig>([&](auto& o) { o.signal_observation_variance = 0.0; }));
        },
        "signal_observation_variance must be finite and positive");
}

// Targets 9, 1 and 6 sit nearest signals 10, 0 and 5, which are at axes 2, 0 and 1. With no
// transition penalty, each labelled row jumps to its own knot.
TEST(ReferencePath, ZeroPenaltiesFollowTheTargets) {
    const ReferenceSignal reference{{0.0, 1.0, 2.0}, {0.0, 5.0, 10.0}};
    const SequenceSeries series = sequence_series("s", {9.0, 1.0, 6.0}, 2);
    const auto config = with<ReferencePathConfig>([&](auto& o) { o.transition_penalty = 0.0; });
    const auto path = reference_path_viterbi(series, reference, config);
    const std::vector<double> expected = {2.0, 0.0, 1.0, 0.0, 0.0};  // suffix ties go to knot 0
    for (std::size_t row = 0; row < expected.size(); ++row) EXPECT_EQ(path.points[row].axis, expected[row]) << row;
    // Row 0 reports the signal of its chosen knot, 10.
    EXPECT_EQ(path.points[0].signal, 10.0);
}

TEST(ReferencePath, SuffixStaysAndStartPriorPulls) {
    const ReferenceSignal reference{{0.0, 1.0, 2.0}, {0.0, 5.0, 10.0}};
    // Targets 0 and 6, then two unlabelled rows.
    const SequenceSeries series = sequence_series("s", {0.0, 6.0}, 2);
    const auto stays = reference_path_viterbi(series, reference, ReferencePathConfig{});
    // With no target on the last two rows, any move only adds transition cost, so the path holds
    // the last labelled axis.
    EXPECT_EQ(stays.points[2].axis, stays.points[1].axis);
    EXPECT_EQ(stays.points[3].axis, stays.points[1].axis);
    const auto pulled =
        reference_path_viterbi(series, reference, with<ReferencePathConfig>([&](auto& o) { o.start_axis = 2.0; o.start_penalty = 1e6; }));
    EXPECT_EQ(pulled.points[0].axis, 2.0);
}

TEST(ReferencePath, ScoreIsThePathCost) {
    const ReferenceSignal reference{{0.0, 0.5, 1.5, 3.0}, {1.0, 2.0, 4.0, 3.0}};
    const SequenceSeries series = sequence_series("s", {1.2, 3.9, 3.1}, 2);
    const auto config = with<ReferencePathConfig>([&](auto& o) { o.emission_scale = 0.7; o.student_t_df = 3.0; o.transition_penalty = 0.2; o.smoothness_penalty = 0.3; o.start_axis = 1.0; o.start_penalty = 0.5; });
    const auto path = reference_path_viterbi(series, reference, config);
    // The score is rebuilt term by term, beginning with the quadratic pull toward start_axis 1.
    double cost = config.start_penalty * (path.points[0].axis - 1.0) * (path.points[0].axis - 1.0);
    for (std::size_t row = 0; row < series.rows.size(); ++row) {
        if (series.rows[row].target) {
            const double z = (*series.rows[row].target - path.points[row].signal) / config.emission_scale;
            // The Student-t negative log density without its constant, added only on rows with a
            // target.
            cost += (config.student_t_df + 1.0) / 2.0 * std::log(1.0 + z * z / config.student_t_df);
        }
        if (row >= 1) {
            const double step = path.points[row].axis - path.points[row - 1].axis;
            // A squared step between neighbours is weighted by the transition penalty.
            cost += config.transition_penalty * step * step;
            if (row >= 2) {
                // The bend is the second difference of the axis, weighted by the smoothness
                // penalty.
                const double bend = step - (path.points[row - 1].axis - path.points[row - 2].axis);
                cost += config.smoothness_penalty * bend * bend;
            }
        }
    }
    EXPECT_NEAR(path.score, cost, 1e-12);
}

TEST(ReferencePath, PosteriorMeanStaysInRangeAndIgnoresSmoothness) {
    const ReferenceSignal reference{{0.0, 0.5, 1.5, 3.0}, {1.0, 2.0, 4.0, 3.0}};
    const SequenceSeries series = sequence_series("s", {1.2, 3.9, 3.1}, 2);
    // The posterior mean reports a score of 0.
    const auto mean = reference_path_posterior_mean(series, reference, ReferencePathConfig{});
    const auto smooth = reference_path_posterior_mean(series, reference, with<ReferencePathConfig>([&](auto& o) { o.smoothness_penalty = 5.0; }));
    EXPECT_EQ(mean.score, 0.0);
    for (std::size_t row = 0; row < mean.points.size(); ++row) {
        EXPECT_GE(mean.points[row].axis, 0.0);
        EXPECT_LE(mean.points[row].axis, 3.0);
        // Raising the smoothness penalty to 5 leaves every mean axis unchanged, and each axis
        // stays inside the knot range 0 to 3.
        EXPECT_EQ(mean.points[row].axis, smooth.points[row].axis);
    }
}

}  // namespace
}  // namespace ferrolinde::core
