/*
 * Tests single-series fitting and how the forecaster wraps those fits. The fitting functions are
 * called directly on rows from daily_rows to pin changepoint placement, explicit changepoint
 * checks, row-count and solvability limits, logistic target bounds, regressor standardisation, the
 * trend delta scale, when coefficient covariance is kept, Huber reweighting, weight validation and
 * multiplicative scaling. The forecaster tests check that fit installs automatic Fourier orders in
 * the stored config, drops missing targets while keeping the anchor, and leaves its state
 * untouched when a fit throws.
 */
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/piecewise/forecaster.hpp"
#include "core/forecasting/piecewise/normal_equations.hpp"
#include "core/forecasting/piecewise/piecewise_fixtures.hpp"
#include "core/forecasting/piecewise/series_fit.hpp"
#include "core/forecasting/piecewise/weighted_fit.hpp"

namespace ferrolinde::core {
namespace {

using testing::bare_config;
using testing::daily_rows;
using testing::day;
using testing::expect_invalid_input;
using testing::ts;

// One placement case: the row count, the requested changepoints, the range value passed to
// place_changepoints, and the expected row indices.
struct PlacementCase {
    std::size_t rows;
    std::uint64_t changepoints;
    double range;
    std::vector<std::size_t> expected_rows;
};

class ChangepointPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(ChangepointPlacement, PicksTheTabledRows) {
    const PlacementCase& c = GetParam();
    // Elapsed values 0, 1, …, rows − 1 make each placed changepoint equal to its row index.
    std::vector<double> elapsed(c.rows);
    std::iota(elapsed.begin(), elapsed.end(), 0.0);
    std::vector<double> expected;
    for (std::size_t row : c.expected_rows) expected.push_back(static_cast<double>(row));
    EXPECT_EQ(place_changepoints(elapsed, c.changepoints, c.range), expected);
}

std::vector<std::size_t> every_third() {
    std::vector<std::size_t> rows;
    // Uses integer division 79·i/26 for i = 1..25: i = 1 gives 3, i = 2 gives 6, and i = 25 gives
    // 1975/26 = 75.
    for (std::size_t i = 1; i <= 25; ++i) rows.push_back(79 * i / 26);
    return rows;
}

// Two rows give no changepoint, and three rows give only row 1. Zero requested gives none, and a
// tiny range still gives row 1. With six rows, 25 requests are cut down to rows 1 to 3.
INSTANTIATE_TEST_SUITE_P(Edges, ChangepointPlacement,
                         ::testing::Values(PlacementCase{2, 25, 1.0, {}}, PlacementCase{3, 25, 1.0, {1}},
                                           PlacementCase{3, 0, 1.0, {}}, PlacementCase{10, 25, 1e-9, {1}},
                                           PlacementCase{10, 3, 1.0, {2, 4, 6}},
                                           PlacementCase{100, 25, 0.8, every_third()},
                                           PlacementCase{6, 25, 1.0, {1, 2, 3}}));

// Pins the table's ends so that a slip in every_third shows up directly.
TEST(ChangepointPlacement, HundredRowsAtRangePointEightStartAtThreeAndEndAtSeventyFive) {
    const std::vector<std::size_t> rows = every_third();
    EXPECT_EQ(rows.front(), 3u);
    EXPECT_EQ(rows[1], 6u);
    EXPECT_EQ(rows.back(), 75u);
}

TEST(PiecewiseSeriesFit, ExplicitChangepointsMustLieInsideTheTrainingRange) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.changepoint_timestamps = {day(5), day(2)};
    const auto rows = daily_rows("s", 10, [](int i) { return 1.0 * i; });
    // Explicit changepoints are sorted and turned into elapsed days, so day(5), day(2) become 2,
    // 5.
    EXPECT_EQ(fit_piecewise_series(config, "s", rows).changepoints, (std::vector<double>{2.0, 5.0}));
    // day(9) is the last of the ten training days, and it is refused as outside the range.
    config.changepoint_timestamps = {day(5), day(9)};
    expect_invalid_input([&] { fit_piecewise_series(config, "s", rows); },
                         "changepoint timestamp 2024-01-10 00:00:00 must be inside the training range for series s");
}

TEST(PiecewiseSeriesFit, RowCountAndSolvability) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    expect_invalid_input([&] { fit_piecewise_series(config, "s", daily_rows("s", 1, [](int) { return 1.0; })); },
                         "series s requires at least two rows for piecewise linear seasonal forecasting");
    // Two rows fit only an intercept and a slope, with no changepoints.
    const FittedPiecewiseLinearSeasonalSeries two = fit_piecewise_series(config, "s", daily_rows("s", 2, [](int i) { return 1.0 + i; }));
    EXPECT_TRUE(two.changepoints.empty());
    EXPECT_EQ(two.feature_count, 2u);

    // Flat growth leaves the slope and ramp columns empty: only their L2 penalty makes the system solvable.
    config.growth = PiecewiseLinearGrowth::Flat;
    config.changepoints = 3;
    // The targets cycle through 2, 3, 4 with mean 3, which the flat intercept recovers.
    const auto rows = daily_rows("s", 12, [](int i) { return 2.0 + (i % 3); });
    EXPECT_NEAR(fit_piecewise_series(config, "s", rows).coefficients[0], 3.0, 1e-12);
    config.changepoint_l2_regularization = 0.0;
    expect_invalid_input([&] { fit_piecewise_series(config, "s", rows); },
                         "could not solve piecewise linear seasonal normal equations for series s");
}

TEST(PiecewiseSeriesFit, LogisticTargetsMustLieStrictlyBetweenFloorAndCap) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.growth = PiecewiseLinearGrowth::Logistic;
    config.cap = 10.0;
    const auto inside = daily_rows("s", 8, [](int i) { return 1.0 + i; });
    const FittedPiecewiseLinearSeasonalSeries fitted = fit_piecewise_series(config, "s", inside);
    // The residuals are on the target's own scale.
    for (std::size_t i = 0; i < inside.size(); ++i) EXPECT_LT(std::fabs(fitted.residuals[i]), 2.0);
    // A target equal to the cap of 10 counts as outside the allowed range.
    const auto touching = daily_rows("s", 8, [](int i) { return i == 3 ? 10.0 : 1.0 + i; });
    expect_invalid_input([&] { fit_piecewise_series(config, "s", touching); },
                         "logistic piecewise seasonal targets must be strictly between floor and cap");
    // The multiplicative prefit checks the same targets first.
    config.component_mode = PiecewiseLinearComponentMode::Multiplicative;
    expect_invalid_input([&] { fit_piecewise_series(config, "s", touching); },
                         "logistic piecewise seasonal targets must be strictly between floor and cap");
}

TEST(PiecewiseSeriesFit, RegressorStandardisation) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.extra_regressors = {"binary", "constant", "price"};
    const auto rows = daily_rows("s", 4, [](int i) { return 1.0 * i; }, [](int i) {
        return Covariates{{"binary", i % 2 == 0 ? 0.0 : 1.0}, {"constant", 3.0}, {"price", 2.0 * i}};
    });
    PiecewiseRegressorStatsMap stats = extra_regressor_stats(config, rows);
    // A 0/1 column and a constant column are left unscaled, with mean 0, scale 1 and no
    // standardisation.
    EXPECT_EQ(stats.at("binary"), (PiecewiseLinearRegressorStats{0.0, 1.0, false}));
    EXPECT_EQ(stats.at("constant"), (PiecewiseLinearRegressorStats{0.0, 1.0, false}));
    // price takes the values 0, 2, 4, 6, with mean 3. The squared deviations 9, 1, 1, 9 average 5,
    // so the scale is the population standard deviation √5.
    EXPECT_DOUBLE_EQ(stats.at("price").mean, 3.0);
    EXPECT_DOUBLE_EQ(stats.at("price").scale, std::sqrt(5.0));
    EXPECT_TRUE(stats.at("price").standardized);
    config.regressor_standardization = PiecewiseLinearRegressorStandardization::None;
    EXPECT_EQ(extra_regressor_stats(config, rows).at("price"), (PiecewiseLinearRegressorStats{0.0, 1.0, false}));
}

TEST(PiecewiseSeriesFit, TrendDeltaScaleIsTheMedianAbsoluteChangepointCoefficient) {
    // The scale takes as many coefficients as the second argument from index 2 on, drops NaN, and
    // returns the median absolute value. {0.5, −2, 1} gives 1 and {0.5, 2, 4} gives 2, while a
    // count of zero or only NaN gives 0.
    EXPECT_EQ(piecewise_trend_delta_scale(std::vector<double>{1.0, 2.0}, 0), 0.0);
    EXPECT_EQ(piecewise_trend_delta_scale(std::vector<double>{9.0, 9.0, 0.5, -2.0, 1.0, 50.0}, 3), 1.0);
    EXPECT_EQ(piecewise_trend_delta_scale(std::vector<double>{9.0, 9.0, 0.5, -2.0, NAN, 4.0}, 4), 2.0);
    EXPECT_EQ(piecewise_trend_delta_scale(std::vector<double>{9.0, 9.0, NAN}, 1), 0.0);
}

TEST(PiecewiseSeriesFit, CovarianceIsKeptOnlyWhenCoefficientUncertaintyIsNeeded) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.changepoints = 2;
    const auto rows = daily_rows("s", 20, [](int i) { return 0.5 * i + std::sin(i); });
    const FittedPiecewiseLinearSeasonalSeries plain = fit_piecewise_series(config, "s", rows);
    // Without interval levels no covariance is kept and the residual scale stays 0.
    EXPECT_TRUE(plain.coefficient_covariance.empty());
    EXPECT_EQ(plain.transformed_residual_scale, 0.0);

    config.interval_levels = {0.8};
    const FittedPiecewiseLinearSeasonalSeries with = fit_piecewise_series(config, "s", rows);
    ASSERT_EQ(with.coefficient_covariance.size(), with.feature_count);
    // Keeping the covariance does not change the coefficients.
    EXPECT_EQ(with.coefficients, plain.coefficients);
    double squares = 0.0;
    for (double residual : with.residuals) squares += residual * residual;
    // The residual scale divides by the row count, 20.
    EXPECT_NEAR(with.transformed_residual_scale, std::sqrt(squares / 20.0), 1e-12);

    config.coefficient_uncertainty_scale = 0.0;
    // A zero coefficient uncertainty scale drops the covariance even when interval levels are set.
    EXPECT_TRUE(fit_piecewise_series(config, "s", rows).coefficient_covariance.empty());

    // Huber without iterations: the unweighted coefficients and no covariance.
    config.coefficient_uncertainty_scale = 1.0;
    config.fit_loss = PiecewiseLinearFitLoss::Huber;
    config.irls_iterations = 0;
    const FittedPiecewiseLinearSeasonalSeries huber = fit_piecewise_series(config, "s", rows);
    EXPECT_EQ(huber.coefficients, plain.coefficients);
    EXPECT_TRUE(huber.coefficient_covariance.empty());
}

TEST(PiecewiseSeriesFit, HuberReweightingResistsAnOutlierAndKeepsItsCovariance) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.changepoint_l2_regularization = 0.0;
    config.quantile_levels = {0.5};
    auto rows = daily_rows("s", 30, [](int i) { return 2.0 + 0.5 * i + (i % 2 == 0 ? 0.01 : -0.01); });
    rows[15].target += 100.0;
    const FittedPiecewiseLinearSeasonalSeries squared = fit_piecewise_series(config, "s", rows);
    config.fit_loss = PiecewiseLinearFitLoss::Huber;
    config.irls_iterations = 50;
    const FittedPiecewiseLinearSeasonalSeries huber = fit_piecewise_series(config, "s", rows);
    // Squared loss pulls the intercept more than 1 away from 2, while 50 Huber iterations bring it
    // within 0.1 and the slope within 0.01.
    EXPECT_GT(std::fabs(squared.coefficients[0] - 2.0), 1.0);
    EXPECT_NEAR(huber.coefficients[0], 2.0, 0.1);
    EXPECT_NEAR(huber.coefficients[1], 0.5, 0.01);
    // The quantile level asks for coefficient uncertainty, so the reweighted fit keeps a two-row
    // covariance.
    EXPECT_EQ(huber.coefficient_covariance.size(), 2u);
}

TEST(PiecewiseSeriesFit, WeightsAreCheckedAndZeroWeightRowsSkipEveryCheck) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.growth = PiecewiseLinearGrowth::Logistic;
    config.cap = 10.0;
    const auto rows = daily_rows("s", 5, [](int i) { return i == 2 ? 50.0 : 1.0 + i; });
    const std::vector<double> elapsed = elapsed_days_since(rows, rows[0].timestamp);
    const PiecewiseRegressorStatsMap stats;
    const PiecewiseDesignLayout layout(config, 0);
    // Builds the design directly: elapsed days from the first row, no regressor stats, and a
    // layout with zero changepoints.
    const PiecewiseSeriesDesign design{rows, elapsed, {}, config, stats, layout};
    const std::vector<double> skip_outside{1.0, 1.0, 0.0, 1.0, 1.0};
    // Row 2's target of 50 lies above the cap of 10, yet with weight 0 it is skipped and the fit
    // succeeds.
    EXPECT_TRUE(fit_piecewise_weighted(design, {}, std::span<const double>(skip_outside), false).has_value());
    const std::vector<double> short_weights{1.0};
    expect_invalid_input([&] { fit_piecewise_weighted(design, {}, std::span<const double>(short_weights), false); },
                         "piecewise robust fit received mismatched weight count");
    const std::vector<double> negative{1.0, -1.0, 0.0, 1.0, 1.0};
    expect_invalid_input([&] { fit_piecewise_weighted(design, {}, std::span<const double>(negative), false); },
                         "piecewise robust fit weights must be finite nonnegative values");
}

TEST(PiecewiseSeriesFit, MultiplicativeComponentsAreScaledByThePrefitTrend) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.component_mode = PiecewiseLinearComponentMode::Multiplicative;
    config.weekly_fourier_order = 1;
    config.seasonality_l2_regularization = 0.0;
    config.changepoint_l2_regularization = 0.0;
    // y = trend × (1 + 0.1 sin(2πt/7)), trend = 10 + t.
    const auto rows = daily_rows("s", 70, [](int i) {
        const double t = i;
        return (10.0 + t) * (1.0 + 0.1 * std::sin(2.0 * std::numbers::pi * t / 7.0));
    });
    const FittedPiecewiseLinearSeasonalSeries fitted = fit_piecewise_series(config, "s", rows);
    // With weekly order 1, the third coefficient carries the seasonal amplitude relative to the
    // trend, which is 0.1 here.
    EXPECT_NEAR(fitted.coefficients[2], 0.1, 0.01);
    double worst = 0.0;
    for (double residual : fitted.residuals) worst = std::max(worst, std::fabs(residual));
    EXPECT_LT(worst, 0.5);
}

struct AutoOrderCase {
    std::string name;
    ForecastFrequency frequency;
    int rows;
    std::uint64_t yearly;
    std::uint64_t weekly;
    std::uint64_t daily;
};

// Prints the case name so that failures name the case.
std::ostream& operator<<(std::ostream& out, const AutoOrderCase& c) { return out << c.name; }

class AutomaticOrders : public ::testing::TestWithParam<AutoOrderCase> {};

TEST_P(AutomaticOrders, FollowTheSpanAndFrequency) {
    const AutoOrderCase& c = GetParam();
    const std::int64_t step = frequency_step_seconds(c.frequency);
    std::vector<ForecastRow> rows;
    for (int i = 0; i < c.rows; ++i) {
        // Rows are spaced by the frequency's step in seconds from a fixed start, and targets cycle
        // through 1 to 5.
        rows.push_back(testing::row("s", *ts(2020, 1, 1).checked_add(TimeDelta::from_seconds(step * i)), 1.0 + (i % 5)));
    }
    PiecewiseLinearSeasonalConfig config;
    // A weekly order of 0 is replaced by an automatic order when the span allows it, as the cases
    // show.
    config.weekly_fourier_order = 0;
    const ForecastFrame frame = ForecastFrame::from_rows(rows, c.frequency);
    const PiecewiseLinearSeasonalConfig effective = piecewise_effective_config(config, frame);
    EXPECT_EQ(effective.yearly_fourier_order, c.yearly);
    EXPECT_EQ(effective.weekly_fourier_order, c.weekly);
    EXPECT_EQ(effective.daily_fourier_order, c.daily);
}

// Yearly order 10 needs a span of 730 days (731 daily rows, not 730), and weekly order 3 needs 14
// days (15 daily rows). Daily order 4 needs 48 hours (49 hourly rows), and weekly rows get no
// weekly terms.
INSTANTIATE_TEST_SUITE_P(
    Spans, AutomaticOrders,
    ::testing::Values(AutoOrderCase{"daily_800_days", ForecastFrequency::Daily, 801, 10, 3, 0},
                      AutoOrderCase{"daily_730_days", ForecastFrequency::Daily, 731, 10, 3, 0},
                      AutoOrderCase{"daily_729_days", ForecastFrequency::Daily, 730, 0, 3, 0},
                      AutoOrderCase{"daily_13_days", ForecastFrequency::Daily, 14, 0, 0, 0},
                      AutoOrderCase{"daily_14_days", ForecastFrequency::Daily, 15, 0, 3, 0},
                      AutoOrderCase{"weekly_three_years", ForecastFrequency::Weekly, 160, 10, 0, 0},
                      AutoOrderCase{"hourly_two_days", ForecastFrequency::Hourly, 49, 0, 0, 4},
                      AutoOrderCase{"hourly_under_two_days", ForecastFrequency::Hourly, 48, 0, 0, 0},
                      AutoOrderCase{"hourly_fifteen_days", ForecastFrequency::Hourly, 361, 0, 3, 4}),
    [](const auto& info) { return info.param.name; });

TEST(PiecewiseForecaster, FitInstallsTheEffectiveOrdersAndARefitKeepsThem) {
    PiecewiseLinearSeasonalConfig config;
    config.weekly_fourier_order = 0;
    config.changepoints = 3;
    PiecewiseLinearSeasonalForecaster model = PiecewiseLinearSeasonalForecaster::create(config);
    const auto rows = daily_rows("s", 20, [](int i) { return 1.0 + 0.3 * i + (i % 7); });
    model.fit(ForecastFrame::from_rows(rows, ForecastFrequency::Daily));
    EXPECT_EQ(model.config().weekly_fourier_order, 3u);
    ASSERT_TRUE(model.fitted().has_value());
    // The 11 columns are 2 trend columns, 3 changepoints and 6 columns for weekly order 3.
    EXPECT_EQ(model.fitted()->series.at("s").feature_count, 2u + 3u + 6u);
    // A short refit no longer reaches 14 days, but the stored order stays.
    model.fit(ForecastFrame::from_rows(daily_rows("s", 5, [](int i) { return 1.0 * i; }), ForecastFrequency::Daily));
    EXPECT_EQ(model.config().weekly_fourier_order, 3u);
}

TEST(PiecewiseForecaster, MissingTargetsAreDroppedAndAFailedFitChangesNothing) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    PiecewiseLinearSeasonalForecaster model = PiecewiseLinearSeasonalForecaster::create(config);
    auto rows = daily_rows("a", 6, [](int i) { return 1.0 + i; });
    const auto b = daily_rows("b", 6, [](int i) { return 2.0 * i; });
    rows.insert(rows.end(), b.begin(), b.end());
    rows[5].target = NAN;  // the last row of "a": dropped, but still its anchor
    ForecastFrameMetadata metadata;
    metadata.allow_missing_targets = true;
    const ForecastFrame frame = ForecastFrame::create(rows, ForecastFrequency::Daily, metadata);
    model.fit(frame);
    const FittedPiecewiseLinearSeasonalState& state = *model.fitted();
    // 12 rows minus the one missing target leave 11, and the history frame keeps the original
    // rows.
    EXPECT_EQ(state.frame.rows().size(), 11u);
    EXPECT_EQ(state.history_frame, frame);
    // Series a's last fitted timestamp is day(4), while its anchor stays at the dropped row's
    // day(5), and only 5 residuals remain.
    EXPECT_EQ(state.series.at("a").last_timestamp, day(4));
    EXPECT_EQ(state.anchor_timestamp_by_series.at("a"), day(5));
    EXPECT_EQ(state.series.at("a").residuals.size(), 5u);

    // Copies the model so that the state after a failed fit can be compared with it.
    const PiecewiseLinearSeasonalForecaster before = model;
    auto bad = daily_rows("a", 6, [](int i) { return 1.0 + i; });
    bad.push_back(testing::row("c", day(0), 1.0));
    expect_invalid_input([&] { model.fit(ForecastFrame::from_rows(bad, ForecastFrequency::Daily)); },
                         "series c requires at least two rows for piecewise linear seasonal forecasting");
    // The fit threw on series c, yet the stored fitted state is unchanged.
    EXPECT_EQ(model.state().fitted, before.state().fitted);
}

}  // namespace
}  // namespace ferrolinde::core
