/*
 * Tests the forecast scoring functions. match_forecasts_to_actuals pairs each actual with the
 * forecast of the same series, timestamp and horizon and returns a ForecastMetricSet, with MASE
 * only when training actuals and a seasonality are given. mase_scale computes the pooled
 * competition scale, mean_fold_metrics averages fold results, and weighted_rmsse scores series
 * with normalised weights. Each refusal test feeds inputs that pass the earlier checks one by one,
 * so the expected messages fix the order in which the checks run.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/metrics.hpp"
#include "core/metrics/competition.hpp"
#include "forecast_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;
using testing::prediction;
using testing::ts;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fields in order: series id, timestamp, horizon, observed value.
ForecastActual actual(std::string series, ForecastTimestamp timestamp, std::uint64_t horizon, double value) {
    return ForecastActual{std::move(series), timestamp, horizon, value};
}

ForecastResult result_of(std::vector<ForecastPrediction> predictions) {
    return ForecastResult::from_predictions(std::move(predictions));
}

// A forecast of 3 against an actual of 1 has error 2; with no training actuals and no seasonality,
// the MASE field stays empty.
TEST(ForecastMetrics, OnePairGivesTheWorkedFigures) {
    const ForecastResult forecast = result_of({prediction("a", ts(2024, 1, 1), 1, "m", 3.0)});
    const std::vector<ForecastActual> actuals = {actual("a", ts(2024, 1, 1), 1, 1.0)};
    const ForecastMetricSet metrics = match_forecasts_to_actuals(forecast, actuals, {}, std::nullopt);
    EXPECT_EQ(metrics, (ForecastMetricSet{2.0, 2.0, 2.0, 2.0, 1.0, 2.0, std::nullopt}));
}

TEST(ForecastMetrics, ZeroActualsNeverDivideByZero) {
    const ForecastResult zeros = result_of({prediction("a", ts(2024, 1, 1), 1, "m", 0.0),
                                            prediction("a", ts(2024, 1, 2), 2, "m", 0.0)});
    const std::vector<ForecastActual> actuals = {actual("a", ts(2024, 1, 1), 1, 0.0), actual("a", ts(2024, 1, 2), 2, 0.0)};
    // Perfect forecasts of zero yield a default-constructed set rather than NaN from 0 / 0.
    EXPECT_EQ(match_forecasts_to_actuals(zeros, actuals, {}, std::nullopt), ForecastMetricSet{});

    // The first pair misses by 2 on an actual of 0, and the second is exact at zero.
    const ForecastResult wrong = result_of({prediction("a", ts(2024, 1, 1), 1, "m", 2.0),
                                            prediction("a", ts(2024, 1, 2), 2, "m", 0.0)});
    const ForecastMetricSet metrics = match_forecasts_to_actuals(wrong, actuals, {}, std::nullopt);
    // The actuals sum to zero, and WAPE is reported as 0 instead of dividing by that sum.
    EXPECT_EQ(metrics.wape, 0.0);
    // Squared errors 4 and 0 average to 2, so the RMSE is sqrt(2).
    EXPECT_EQ(metrics.rmse, std::sqrt(2.0));
    // With a zero actual scale, the normaliser is floored at 1e-12.
    EXPECT_EQ(metrics.normalized_rmse, std::sqrt(2.0) / 1e-12);
    EXPECT_EQ(metrics.smape, 2.0);  // the both-zero pair is left out of the mean
}

TEST(ForecastMetrics, RefusalsInTheirOrder) {
    const ForecastResult forecast = result_of({prediction("a", ts(2024, 1, 1), 1, "m", 1.0),
                                               prediction("a", ts(2024, 1, 2), 2, "m", 1.0)});
    const auto run = [&](std::vector<ForecastActual> actuals) {
        // Returns a callable for expect_invalid_input. The actuals are copied into it so each call
        // keeps its own list, while the forecast is shared by reference.
        return [&forecast, actuals] { match_forecasts_to_actuals(forecast, actuals, {}, std::nullopt); };
    };
    expect_invalid_input(run({}), "forecast metrics require at least one actual value");
    // The value is tested before the key: the NaN actual names no missing forecast.
    expect_invalid_input(run({actual("zz", ts(2024, 1, 1), 1, kNaN)}), "actual forecast values must be finite");
    // Two actuals for the same key are refused even when their values differ.
    expect_invalid_input(run({actual("a", ts(2024, 1, 1), 1, 1.0), actual("a", ts(2024, 1, 1), 1, 2.0)}),
                         "duplicate actual for series a, timestamp 2024-01-01 00:00:00, horizon 1");
    // Horizon 3 has no forecast at that series and timestamp.
    expect_invalid_input(run({actual("a", ts(2024, 1, 1), 3, 1.0)}),
                         "missing forecast for series a, timestamp 2024-01-01 00:00:00, horizon 3");
    // The unmatched prediction is reported only once every actual was accepted.
    expect_invalid_input(run({actual("a", ts(2024, 1, 1), 1, 1.0)}),
                         "forecast has no matching actual for series a, timestamp 2024-01-02 00:00:00, horizon 2");

    // The two predictions differ only in model name, which is not part of the matching key, so
    // they count as duplicates.
    const ForecastResult two_models = result_of({prediction("a", ts(2024, 1, 1), 1, "m", 1.0),
                                                 prediction("a", ts(2024, 1, 1), 1, "n", 1.0)});
    const std::vector<ForecastActual> one = {actual("a", ts(2024, 1, 1), 1, 1.0)};
    expect_invalid_input([&] { match_forecasts_to_actuals(two_models, one, {}, std::nullopt); },
                         "duplicate forecast for series a, timestamp 2024-01-01 00:00:00, horizon 1");
}

// One refusal scenario: the training actuals, the seasonality passed to the metric, and the
// expected message.
struct MaseCase {
    std::vector<ForecastActual> training;
    std::optional<std::uint64_t> seasonality;
    std::string message;
};

class MaseRefusal : public ::testing::TestWithParam<MaseCase> {};

TEST_P(MaseRefusal, Refused) {
    // A single matched pair with error 1, so only the MASE inputs can be at fault.
    const ForecastResult forecast = result_of({prediction("a", ts(2024, 2, 1), 1, "m", 1.0)});
    const std::vector<ForecastActual> actuals = {actual("a", ts(2024, 2, 1), 1, 2.0)};
    const MaseCase& c = GetParam();
    expect_invalid_input([&] { match_forecasts_to_actuals(forecast, actuals, c.training, c.seasonality); }, c.message);
}

// Seasonality 0 is refused whether or not training rows exist, so it is checked first. Two series
// of one row each are refused as too short although there are two rows in total, so rows count
// only within a series. The constant series gives lag-1 differences of 0, hence a zero scale.
INSTANTIATE_TEST_SUITE_P(
    ForecastMetrics, MaseRefusal,
    ::testing::Values(MaseCase{{}, 0, "MASE seasonality must be positive"},
                      MaseCase{{actual("a", ts(2024, 1, 1), 1, 1.0)}, 0, "MASE seasonality must be positive"},
                      MaseCase{{}, 1, "MASE requires training actuals"},
                      MaseCase{{actual("a", ts(2024, 1, 1), 1, kNaN)}, 1, "training actual values must be finite"},
                      MaseCase{{actual("a", ts(2024, 1, 1), 1, 1.0), actual("b", ts(2024, 1, 1), 1, 2.0)}, 1,
                               "MASE requires more training rows than the seasonality"},
                      MaseCase{{actual("a", ts(2024, 1, 1), 1, 4.0), actual("a", ts(2024, 1, 2), 1, 4.0)}, 1,
                               "MASE scale must be non-zero"}));

// Training rows arrive out of time order and mixed across series, and each series is ordered by
// timestamp before differencing. The error |3 - 1| = 2 divided by 7 / 3 gives the MASE.
TEST(ForecastMetrics, MaseScaleIsPooledOverSeriesInTimeOrder) {
    const ForecastResult forecast = result_of({prediction("a", ts(2024, 2, 1), 1, "m", 3.0)});
    const std::vector<ForecastActual> actuals = {actual("a", ts(2024, 2, 1), 1, 1.0)};
    // a: 1, 3, 7 (differences 2, 4); b: 10, 9 (difference 1); c too short. Pooled: 7 / 3.
    std::vector<ForecastActual> training = {
        actual("b", ts(2024, 1, 2), 9, 9.0),  actual("a", ts(2024, 1, 3), 1, 7.0), actual("c", ts(2024, 1, 1), 1, 5.0),
        actual("a", ts(2024, 1, 1), 1, 1.0),  actual("b", ts(2024, 1, 1), 1, 10.0), actual("a", ts(2024, 1, 2), 1, 3.0)};
    // The first training row for b carries horizon 9 and still counts, so training rows are
    // grouped by series alone.
    const ForecastMetricSet metrics = match_forecasts_to_actuals(forecast, actuals, training, 1);
    ASSERT_TRUE(metrics.mase.has_value());
    EXPECT_EQ(*metrics.mase, 2.0 / (7.0 / 3.0));
    // Reversing the input changes nothing, since the order comes from timestamps.
    std::reverse(training.begin(), training.end());
    EXPECT_EQ(match_forecasts_to_actuals(forecast, actuals, training, 1).mase, metrics.mase);
    // Without a seasonality no MASE is produced, even with training rows.
    EXPECT_FALSE(match_forecasts_to_actuals(forecast, actuals, training, std::nullopt).mase.has_value());
}

TEST(ForecastMetrics, CompetitionScaleRefusals) {
    const std::vector<std::vector<double>> constant = {{2.0, 2.0, 2.0}};
    // Constant values give lag-1 differences of 0 and so a zero scale.
    expect_invalid_input([&] { mase_scale(constant, 1); }, "M-competition MASE scale is zero");
    // Seasonality 0 is caught before the scale is computed, even on the same constant series.
    expect_invalid_input([&] { mase_scale(constant, 0); }, "competition seasonality must be positive");
    expect_invalid_input([&] { mase_scale({}, 1); }, "competition MASE requires training series");
    const std::vector<std::vector<double>> short_then_nan = {{1.0}, {1.0, kNaN}};
    // Both series are too short for seasonality 3, yet the NaN is reported, so finiteness is
    // checked before lengths.
    expect_invalid_input([&] { mase_scale(short_then_nan, 3); }, "M-competition training values must be finite");
    const std::vector<std::vector<double>> short_series = {{1.0, 2.0}};
    expect_invalid_input([&] { mase_scale(short_series, 2); },
                         "M-competition MASE requires more training rows than the seasonality");
    const std::vector<std::vector<double>> two = {{1.0, 3.0}, {0.0, 1.0, 3.0}};
    // Lag-1 differences are 2, then 1 and 2, so the pooled mean of absolute differences is 5 / 3.
    EXPECT_EQ(mase_scale(two, 1), 5.0 / 3.0);
}

TEST(ForecastMetrics, MeanFoldMetricsAveragesMaseOverTheFoldsThatHaveIt) {
    // No folds give no result rather than zeros.
    EXPECT_FALSE(mean_fold_metrics({}).has_value());
    const std::vector<ForecastMetricSet> folds = {{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 1.2},
                                                  {3.0, 4.0, 5.0, 6.0, 7.0, 8.0, std::nullopt}};
    // Each field is the mean of the two folds. MASE is averaged over the single fold that has it,
    // so 1.2 stays 1.2 rather than being halved.
    EXPECT_EQ(mean_fold_metrics(folds), (ForecastMetricSet{2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 1.2}));
    const std::vector<ForecastMetricSet> without = {ForecastMetricSet{}, ForecastMetricSet{}};
    // When no fold carries MASE, the mean has none.
    EXPECT_FALSE(mean_fold_metrics(without)->mase.has_value());
}

// Fields in order: id, training history, actuals, forecasts, weight.
WrmsseSeries wrmsse_series(std::string id, std::vector<double> train, std::vector<double> actual,
                           std::vector<double> forecast, double weight) {
    return WrmsseSeries{std::move(id), std::move(train), std::move(actual), std::move(forecast), weight};
}

TEST(WeightedRmsse, ContributionsOfTheWorkedExample) {
    // Scales 1 (train 0, 1, 2); squared errors 4 and 16 give RMSSE 2 and 4.
    const std::vector<WrmsseSeries> series = {wrmsse_series("a", {0.0, 1.0, 2.0}, {1.0}, {3.0}, 1.0),
                                              wrmsse_series("b", {0.0, 1.0, 2.0}, {1.0}, {5.0}, 3.0)};
    // Weights 1 and 3 normalise to 0.25 and 0.75, and each contribution is normalised weight times
    // RMSSE: 0.25 * 2 + 0.75 * 4 = 3.5.
    const WrmsseResult result = weighted_rmsse(series, 1);
    ASSERT_EQ(result.series.size(), 2u);
    EXPECT_EQ(result.series[0], (WrmsseSeriesScore{"a", 1.0, 0.25, 1.0, 2.0, 0.5}));
    EXPECT_EQ(result.series[1], (WrmsseSeriesScore{"b", 3.0, 0.75, 1.0, 4.0, 3.0}));
    EXPECT_EQ(result.wrmsse, 3.5);
    // A weight of negative zero counts as zero.
    const std::vector<WrmsseSeries> signed_zero = {wrmsse_series("a", {0.0, 1.0}, {1.0}, {1.0}, -0.0),
                                                   wrmsse_series("b", {0.0, 1.0}, {1.0}, {1.0}, 2.0)};
    // Both series are forecast exactly, so the total is 0 once the negative-zero weight is
    // accepted.
    EXPECT_EQ(weighted_rmsse(signed_zero, 1).wrmsse, 0.0);
}

// One refusal scenario for weighted_rmsse: the series, the seasonal period and the expected
// message.
struct WrmsseCase {
    std::vector<WrmsseSeries> series;
    std::uint64_t period;
    std::string message;
};

class WrmsseRefusal : public ::testing::TestWithParam<WrmsseCase> {};

TEST_P(WrmsseRefusal, Refused) {
    const WrmsseCase& c = GetParam();
    expect_invalid_input([&] { weighted_rmsse(c.series, c.period); }, c.message);
}

// Lag-1 differences of 1 give a non-zero scale for period 1, and three rows are longer than that
// period.
const std::vector<double> kTrain = {0.0, 1.0, 2.0};

// Cases follow the check order: series count, period, id, horizons, lengths, values, weights,
// history, scale, weight sum. An id of only whitespace counts as empty, while the length message
// quotes ' a' with its leading space, so ids are not trimmed when reported. The last case has
// weights that are each valid but sum to 0.
INSTANTIATE_TEST_SUITE_P(
    WeightedRmsse, WrmsseRefusal,
    ::testing::Values(
        WrmsseCase{{}, 0, "WRMSSE requires at least one series"},
        WrmsseCase{{wrmsse_series("a", kTrain, {1.0}, {1.0}, 1.0)}, 0, "WRMSSE seasonal_period must be positive"},
        WrmsseCase{{wrmsse_series(" \t ", kTrain, {1.0}, {1.0}, 1.0)}, 1, "WRMSSE series ids must be non-empty"},
        WrmsseCase{{wrmsse_series("a", kTrain, {}, {}, 1.0)}, 1, "WRMSSE actual values must contain at least one horizon"},
        WrmsseCase{{wrmsse_series(" a", kTrain, {1.0}, {1.0, 2.0}, 1.0)}, 1,
                   "WRMSSE actual and forecast lengths differ for series ' a'"},
        WrmsseCase{{wrmsse_series("a", kTrain, {1.0}, {kNaN}, 1.0)}, 1, "WRMSSE actual and forecast values must be finite"},
        WrmsseCase{{wrmsse_series("a", kTrain, {1.0}, {1.0}, -1.0)}, 1, "WRMSSE weights must be finite and non-negative"},
        WrmsseCase{{wrmsse_series("a", {1.0}, {1.0}, {1.0}, 1.0)}, 1,
                   "RMSSE training history must be longer than seasonal_period"},
        // Each series is validated completely before the next one is looked at.
        WrmsseCase{{wrmsse_series("a", {2.0, 2.0}, {1.0}, {1.0}, 1.0), wrmsse_series("", kTrain, {1.0}, {1.0}, 1.0)}, 1,
                   "RMSSE scale is zero"},
        WrmsseCase{{wrmsse_series("a", kTrain, {1.0}, {1.0}, 0.0), wrmsse_series("b", kTrain, {1.0}, {1.0}, 0.0)}, 1,
                   "WRMSSE weights must sum to a positive value"}));

}  // namespace
}  // namespace ferrolinde::core
