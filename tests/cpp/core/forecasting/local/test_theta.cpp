/*
 * Checks the theta forecaster, from the single-series fit up to the grid-searched model.
 * fit_series wraps one value list as series "s" and fits it. The worked-number tests compare its
 * slope, smoothed level, in-sample fits and residuals with hand-traced values, then read forecasts
 * through theta_forecast. Seasonal tests cover the pattern estimate, the order of refusals and
 * which pattern position each forecast step reads. The forecaster tests check parameter
 * validation, metadata text, fitting a panel, candidate scoring, holdout lengths and the tie-break
 * that picks the winning (θ, α).
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/local/theta.hpp"
#include "core/forecasting/local/theta_forecasters.hpp"
#include "core/forecasting/local/validation.hpp"
#include "json/json.hpp"
#include "local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::expect_invalid_input;
using testing::expect_means_near;
using testing::expect_values_near;
using testing::means;
using testing::single;

// Every error message raised through this helper names the series "s", which the refusal tests
// below match word for word; seasonality defaults to none.
ThetaSeriesState fit_series(const std::vector<double>& values, double theta, double alpha,
                            std::optional<ThetaSeasonality> seasonality = std::nullopt) {
    const ForecastFrame frame = single(values);
    return fit_theta_series("s", frame.rows(), seasonality, theta, alpha);
}

// Worked trace: the least-squares slope of the points (0, 1) and (1, 3) is 2. Smoothing from the
// first value with α = 0.5 gives level 0.5 × 3 + 0.5 × 1 = 2. Row 0 is fitted by itself and row 1
// by the previous level 1, hence residuals 0 and 2.
TEST(ThetaSeries, TwoRowsGiveTheWorkedNumbers) {
    const ThetaSeriesState state = fit_series({1, 3}, 2.0, 0.5);
    EXPECT_EQ(state.slope, 2.0);
    EXPECT_EQ(state.level, 2.0);
    EXPECT_EQ(state.fitted_values, (std::vector<double>{1, 1}));
    EXPECT_EQ(state.residuals, (std::vector<double>{0, 2}));
    // With θ = 2, each extra step adds slope × (1 − 1/θ) = 1, and the first step adds 1.5 over the
    // level 2. These numbers agree with D(h) = h − 1 + (1 − (1 − α)^n)/α for n = 2 rows, so D(1) =
    // 1.5.
    EXPECT_EQ(theta_forecast(state, std::nullopt, 1), 3.5);
    EXPECT_EQ(theta_forecast(state, std::nullopt, 2), 4.5);
    EXPECT_EQ(theta_forecast(state, std::nullopt, 3), 5.5);
}

TEST(ThetaSeries, FourRowsAndTheEdgesOfThetaAndAlpha) {
    const ThetaSeriesState state = fit_series({1, 2, 4, 7}, 2.0, 0.5);
    EXPECT_EQ(state.slope, 2.0);
    // Level trace with α = 0.5 is 1, 1.5, 2.75, 4.875.
    EXPECT_EQ(state.level, 4.875);
    // Each fit is the one-step forecast from the rows before it. Row 2 uses {1, 2}: slope 1, level
    // 1.5, so 1.5 + 0.5 × 1.5 = 2.25. Row 3 uses {1, 2, 4}: slope 1.5, level 2.75, so 2.75 + 0.75
    // × 1.75 = 4.0625.
    expect_values_near(state.fitted_values, {1, 1, 2.25, 4.0625});
    // Drift per step is 2 × 0.5 = 1 and D(1) = (1 − 0.5⁴)/0.5 = 1.875, so 4.875 + 1.875 = 6.75;
    // step 2 adds one more.
    EXPECT_EQ(theta_forecast(state, std::nullopt, 1), 6.75);
    EXPECT_EQ(theta_forecast(state, std::nullopt, 2), 7.75);
    // θ = 1 removes the drift.
    const ThetaSeriesState flat = fit_series({1, 2, 4, 7}, 1.0, 0.5);
    // With no drift, every step returns the level, whatever the horizon.
    EXPECT_EQ(theta_forecast(flat, std::nullopt, 1), 4.875);
    EXPECT_EQ(theta_forecast(flat, std::nullopt, 5), 4.875);
    // α = 1: the level is the last value and D(h) = h.
    const ThetaSeriesState last = fit_series({1, 2, 4, 7}, 2.0, 1.0);
    EXPECT_EQ(last.level, 7.0);
    EXPECT_EQ(theta_forecast(last, std::nullopt, 3), 7.0 + 3.0 * (2.0 * 0.5));
}

// Agreement to 1e-12 ties the stored in-sample fitted_values to the forecasting path, so changing
// how either is computed must change both.
TEST(ThetaSeries, PrefixSlopesMatchAFreshFitOfEveryPrefix) {
    const std::vector<double> y = {3.5, 1.25, 8, -2, 6.5, 7.25, 0.5, 9, 11, 4};
    const double theta = 2.5;
    const double alpha = 0.3;
    const ThetaSeriesState state = fit_series(y, theta, alpha);
    // Starts at two rows because a one-row series is refused, as the refusal test shows.
    for (std::size_t rows = 2; rows < y.size(); ++rows) {
        // The one-step forecast from the first `rows` values is the in-sample fit of the next row.
        const std::vector<double> prefix(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(rows));
        const ThetaSeriesState shorter = fit_series(prefix, theta, alpha);
        EXPECT_NEAR(theta_forecast(shorter, std::nullopt, 1), state.fitted_values[rows], 1e-12);
    }
}

// Additive trace: position means 2 and 3, less the overall mean 2.5, give −0.5 and 0.5. Adjusted
// values subtract the pattern, so 1 − (−0.5) = 1.5.
TEST(SeasonalPattern, AdditiveAndMultiplicativePatterns) {
    const SeasonalAdjustment additive =
        seasonal_indices_for_theta("s", std::vector<double>{1, 2, 3, 4}, 2, SeasonalityMode::Additive);
    EXPECT_EQ(*additive.pattern, (std::vector<double>{-0.5, 0.5}));
    EXPECT_EQ(additive.adjusted, (std::vector<double>{1.5, 1.5, 3.5, 3.5}));
    const SeasonalAdjustment multiplicative =
        seasonal_indices_for_theta("s", std::vector<double>{1, 2, 3, 6}, 2, SeasonalityMode::Multiplicative);
    // Multiplicative trace: position means 2 and 4, divided by the mean 3, give 2/3 and 4/3.
    // Adjusted values divide by them, so 3 / (2/3) = 4.5.
    expect_values_near(*multiplicative.pattern, {2.0 / 3.0, 4.0 / 3.0});
    expect_values_near(multiplicative.adjusted, {1.5, 1.5, 4.5, 4.5});
    // A trailing partial cycle counts: position 0 averages 1, 3, 5 and position 1 averages 2, 4.
    const SeasonalAdjustment partial =
        seasonal_indices_for_theta("s", std::vector<double>{1, 2, 3, 4, 5}, 2, SeasonalityMode::Additive);
    // Means 3 and 3 against an overall mean of 3 leave a zero pattern.
    EXPECT_EQ(*partial.pattern, (std::vector<double>{0, 0}));
    // With no mode, no pattern is estimated, so a season of 9 over two rows is not refused here.
    const SeasonalAdjustment none = seasonal_indices_for_theta("s", std::vector<double>{1, 2}, 9, std::nullopt);
    EXPECT_FALSE(none.pattern.has_value());
}

// The cases pin which check wins when several apply: row count first, then two full cycles, then
// positivity.
TEST(SeasonalPattern, RefusalsInTheirOrder) {
    const auto additive = additive_theta_seasonality(2);
    const auto multiplicative = multiplicative_theta_seasonality(2);
    expect_invalid_input([&] { fit_series({1, 2, 3}, 2.0, 0.5, additive); },
                         "series s requires at least two full seasonal cycles for theta seasonality");
    // Four rows are exactly two cycles of 2, the shortest length accepted.
    fit_series({1, 2, 3, 4}, 2.0, 0.5, additive);
    expect_invalid_input([&] { fit_series({1, 0, 3, 4}, 2.0, 0.5, multiplicative); },
                         "series s uses multiplicative seasonality but contains non-positive values");
    // {0, 1} holds a zero but has only one cycle, so the cycle message is reported ahead of
    // positivity.
    expect_invalid_input([&] { fit_series({0, 1}, 2.0, 0.5, multiplicative); },
                         "series s requires at least two full seasonal cycles for theta seasonality");
    // One row fails the row-count check before either seasonal check is looked at.
    expect_invalid_input([&] { fit_series({-1}, 2.0, 0.5, multiplicative); },
                         "series s requires at least two rows for theta forecasting");
    // Lengths 0 and 1 are refused by the factory functions themselves, before any fit.
    for (std::uint64_t length : {0ULL, 1ULL}) {
        expect_invalid_input([&] { additive_theta_seasonality(length); },
                             "season_length must be greater than 1 for theta seasonality");
        expect_invalid_input([&] { multiplicative_theta_seasonality(length); },
                             "season_length must be greater than 1 for theta seasonality");
    }
}

TEST(SeasonalPattern, TheForecastPositionFollowsTheRowCount) {
    const auto additive = additive_theta_seasonality(2);
    // θ = 1 and α = 1 remove the drift and make the level the last adjusted value, so each
    // forecast is the level plus one pattern entry.
    const ThetaSeriesState state = fit_series({1, 5, 2, 6, 3}, 1.0, 1.0, additive);
    // n = 5: step 1 uses position 1, step 2 position 0.
    const double level = state.level;
    // Step h reads position (n + h − 1) mod season: (5 + 0) mod 2 = 1, then (5 + 1) mod 2 = 0.
    EXPECT_EQ(theta_forecast(state, additive, 1), level + (*state.seasonal_pattern)[1]);
    EXPECT_EQ(theta_forecast(state, additive, 2), level + (*state.seasonal_pattern)[0]);
}

TEST(ThetaParameters, ThetaIsCheckedFirst) {
    // Both values are wrong here, yet only the theta message is reported.
    expect_invalid_input([] { validate_theta_parameters(0.0, 0.0); },
                         "theta must be a positive finite value with a finite reciprocal");
    // 1e-320 is positive and finite, but its reciprocal overflows a double to infinity, which the
    // rule refuses.
    expect_invalid_input([] { validate_theta_parameters(1e-320, 0.5); },
                         "theta must be a positive finite value with a finite reciprocal");
    expect_invalid_input([] { validate_theta_parameters(std::numeric_limits<double>::infinity(), 0.5); },
                         "theta must be a positive finite value with a finite reciprocal");
    // α is open at 0 and closed at 1: 0 and 1.5 are refused, and 1.0 passes below.
    expect_invalid_input([] { validate_theta_parameters(2.0, 0.0); }, "alpha must be finite and in (0, 1]");
    expect_invalid_input([] { validate_theta_parameters(2.0, 1.5); }, "alpha must be finite and in (0, 1]");
    validate_theta_parameters(2.0, 1.0);
}

TEST(ThetaForecaster, FitsEverySeriesAndDescribesItself) {
    ThetaForecaster model = ThetaForecaster::non_seasonal(2.0, 0.5);
    // Metadata keys come out alphabetically, unset seasonality fields are null, and θ is written
    // as 2.0.
    EXPECT_EQ(json::to_text(model.metadata()),
              R"({"alpha":0.5,"model":"theta","season_length":null,"seasonality":null,"theta":2.0})");
    // The horizon is checked before the fitted state, so predict(0) on an unfitted model reports
    // the horizon.
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { model.predict(1); }, "forecaster must be fitted before predict");
    // Forecast rows come series by series, steps in order: a gives 3.5 and 4.5 from the two-row
    // trace, then b gives 6.75 and 7.75.
    model.fit(daily_frame({{"a", {1, 3}}, {"b", {1, 2, 4, 7}}}));
    expect_means_near(model.predict(2), {3.5, 4.5, 6.75, 7.75});
    // A refused refit leaves the earlier fit in place, as the next predict shows.
    expect_invalid_input([&] { model.fit(daily_frame({{"a", {1, 3}}, {"b", {1}}})); },
                         "series b requires at least two rows for theta forecasting");
    expect_means_near(model.predict(1), {3.5, 6.75});
    const ThetaForecaster seasonal = ThetaForecaster::create(multiplicative_theta_seasonality(12), 2.0, 0.2);
    EXPECT_EQ(json::to_text(seasonal.metadata()),
              R"({"alpha":0.2,"model":"theta","season_length":12,"seasonality":"multiplicative","theta":2.0})");
}

// Checks run in this order: empty theta_grid, empty alpha_grid, then each θ, then each α.
TEST(OptimizedTheta, ConstructionChecksInOrder) {
    expect_invalid_input([] { OptimizedThetaForecaster::create({}, {}, std::nullopt); }, "theta_grid must not be empty");
    expect_invalid_input([] { OptimizedThetaForecaster::create({1.0}, {}, std::nullopt); },
                         "alpha_grid must not be empty");
    // Both grids hold a bad value here, and the θ error is the one reported.
    expect_invalid_input([] { OptimizedThetaForecaster::create({1.0, 0.0}, {0.0}, std::nullopt); },
                         "theta must be a positive finite value with a finite reciprocal");
    expect_invalid_input([] { OptimizedThetaForecaster::create({1.0}, {0.5, 2.0}, std::nullopt); },
                         "alpha must be finite and in (0, 1]");
}

TEST(OptimizedTheta, ScoresEveryPairAndRefitsTheWinner) {
    // The grid repeats θ = 2.0, and the candidates are kept as listed, duplicates included.
    OptimizedThetaForecaster model = OptimizedThetaForecaster::create({1.0, 2.0, 2.0}, {0.2, 0.8}, std::nullopt);
    // Unlike ThetaForecaster, predict(0) here reports the missing fit rather than the horizon.
    expect_invalid_input([&] { model.predict(0); }, "forecaster must be fitted before predict");
    EXPECT_EQ(json::to_text(model.metadata()),
              R"({"model":"optimized_theta","season_length":null,"seasonality":null,"selected_alpha":null,)"
              R"("selected_theta":null,"validation_scores":[],"validation_window":null})");
    const ForecastFrame frame = testing::synthetic_panel(6, 40);
    model.fit(frame);
    const std::vector<ThetaCandidateScore>& scores = model.validation_scores();
    // 3 θ × 2 α give 6 scores in θ-major order: index 1 is (1.0, 0.8), and indices 2 and 4 are
    // both (2.0, 0.2).
    ASSERT_EQ(scores.size(), 6u);
    EXPECT_EQ(scores[0].theta, 1.0);
    EXPECT_EQ(scores[1].alpha, 0.8);
    // The repeated θ gives repeated rows.
    EXPECT_EQ(scores[2].mse, scores[4].mse);
    const json::Value metadata = model.metadata();
    // The synthetic panel's holdout comes out as 8 rows.
    EXPECT_EQ(metadata.find("validation_window")->as_unsigned(), 8u);

    // The winner is the smallest (mse, θ, α), the first of equal rows.
    std::size_t best = 0;
    // Strict < keeps the first of equal scores; because this grid lists θ and α in ascending
    // order, that row is also the smallest (θ, α).
    for (std::size_t index = 1; index < scores.size(); ++index) {
        if (scores[index].mse < scores[best].mse) best = index;
    }
    EXPECT_EQ(metadata.find("selected_theta")->as_float(), scores[best].theta);
    // Rows carry the model's own key and start one step after each series' last row.
    const ForecastResult result = model.predict(2);
    EXPECT_EQ(result.predictions()[0].model, "optimized_theta");
    // Refitting the winning pair with the plain forecaster on the same frame must reproduce the
    // optimized model's means exactly.
    ThetaForecaster refit = ThetaForecaster::non_seasonal(scores[best].theta, scores[best].alpha);
    refit.fit(frame);
    EXPECT_EQ(means(refit.predict(2)).size(), means(result).size());
    EXPECT_EQ(means(refit.predict(2)), means(result));
}

TEST(OptimizedTheta, HoldoutLengths) {
    struct Case {
        std::vector<std::size_t> lengths;
        std::optional<std::uint64_t> season;
        std::uint64_t holdout;
    };
    // Holdouts as tested: 2 rows give 0, 3 and 4 give 1, 12 give 2, 30 give 6 and 100 give 8. With
    // a 12-row season, 30 give 6, 26 give 2 and 24 give 0. With two series, the 10-row one holds
    // the panel to 2, though 100 rows alone give 8.
    const std::vector<Case> cases = {{{30}, std::nullopt, 6},  {{100}, std::nullopt, 8}, {{12}, std::nullopt, 2},
                                     {{3}, std::nullopt, 1},   {{4}, std::nullopt, 1},   {{2}, std::nullopt, 0},
                                     {{30}, 12, 6},            {{26}, 12, 2},            {{24}, 12, 0},
                                     {{10, 100}, std::nullopt, 2}};
    for (const Case& one : cases) {
        std::vector<testing::SeriesValues> series;
        for (std::size_t index = 0; index < one.lengths.size(); ++index) {
            // Every value is 1.0 because only the lengths feed the holdout.
            series.push_back({"s" + std::to_string(index), std::vector<double>(one.lengths[index], 1.0)});
        }
        const ForecastFrame frame = daily_frame(series);
        const std::uint64_t minimum = validation_minimum_history(one.season, "optimized_theta");
        EXPECT_EQ(validate_panel_holdout(frame.series(), minimum, "optimized_theta"), one.holdout);
    }
    const ForecastFrame one_row = single({1});
    // One row against a minimum of 2 leaves no real holdout; an empty panel is refused with its
    // own message.
    expect_invalid_input([&] { validate_panel_holdout(one_row.series(), 2, "auto_ets"); },
                         "auto_ets requires more than 2 rows per series for a real holdout; minimum history is 1");
    expect_invalid_input([] { validate_panel_holdout({}, 2, "auto_ets"); },
                         "auto_ets requires at least one series for validation");
    // A season length of 2^63 makes the minimum-history computation throw a CoreError.
    EXPECT_THROW(validation_minimum_history(1ULL << 63, "optimized_theta"), CoreError);
}

TEST(OptimizedTheta, ZeroHoldoutScoresInSampleResiduals) {
    // Two rows per series: H = 0, and each series contributes the squared residual of row 1.
    OptimizedThetaForecaster model = OptimizedThetaForecaster::create({2.0}, {0.5}, std::nullopt);
    model.fit(daily_frame({{"a", {1, 3}}, {"b", {2, 2}}}));
    ASSERT_EQ(model.validation_scores().size(), 1u);
    // Series a's residual at row 1 is 3 − 1 = 2, from the two-row trace, and b's flat values give
    // 0, so the mean of squares is 2.
    EXPECT_EQ(model.validation_scores()[0].mse, (4.0 + 0.0) / 2.0);
}

TEST(OptimizedTheta, EqualScoresKeepTheSmallerThetaThenAlpha) {
    // A constant series scores 0 for every pair.
    OptimizedThetaForecaster model = OptimizedThetaForecaster::create({3.0, 1.5}, {0.6, 0.4}, std::nullopt);
    model.fit(single(std::vector<double>(20, 5.0)));
    const json::Value metadata = model.metadata();
    EXPECT_EQ(metadata.find("selected_theta")->as_float(), 1.5);
    EXPECT_EQ(metadata.find("selected_alpha")->as_float(), 0.4);
}

}  // namespace
}  // namespace ferrolinde::core
