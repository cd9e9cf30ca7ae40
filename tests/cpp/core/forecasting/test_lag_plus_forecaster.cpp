/*
 * Exercises LagPlusForecaster, which wraps a ferrolinde_lag inner model. Fit holds out the last
 * validation_window rows of each series and measures the inner model's residuals there. It keeps
 * shrunken corrections per horizon, per seasonal bucket and per series, and predict adds them to
 * the refitted inner model's forecasts. The tests pin down the order of the construction and fit
 * refusals, how the window is chosen when unset, and the helpers lag_plus_shrunken_mean,
 * lag_plus_seasonal_bucket and lag_plus_adjust_prediction with worked numbers. They also check
 * that a failed fit keeps the previous state and fix the metadata layout; settings and panel build
 * every model and frame here.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/lag_fixtures.hpp"
#include "core/forecasting/lag_plus_forecaster.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::daily_series;
using testing::expect_invalid_input;
using testing::lags_only;
using testing::metadata_keys;
using testing::prediction;
using testing::small_booster;
using testing::ts;
using testing::weekly_value;

// Defaults leave validation_window unset, so fit picks it from the shortest series, and
// seasonal_bucket_period unset, which yields no seasonal corrections. Lags 1 and 2, the small
// booster and shrinkage 4.0 are what the hand-computed holdout test reproduces independently.
LagPlusSettings settings(std::optional<std::uint64_t> window = std::nullopt,
                         std::optional<std::uint64_t> period = std::nullopt,
                         ForecastObjective objective = ForecastObjective::Rmse, double shrinkage = 4.0) {
    LagPlusSettings out;
    out.validation_window = window;
    out.seasonal_bucket_period = period;
    out.lag_features = lags_only({1, 2});
    out.booster = small_booster();
    out.shrinkage_strength = shrinkage;
    out.objective = objective;
    return out;
}

// Series s0, s1, s2 of `shortest`, shortest + 3 and shortest + 5 rows of the weekly pattern.
ForecastFrame panel(std::size_t shortest) {
    std::vector<std::vector<ForecastRow>> series;
    for (std::size_t one = 0; one < 3; ++one) {
        const std::size_t length = shortest + (one == 0 ? 0 : one == 1 ? 3 : 5);
        // The lambda captures the series index by value, so each series keeps its own weekly
        // pattern after the loop moves on.
        series.push_back(daily_series("s" + std::to_string(one), length,
                                      [one](std::size_t index) { return weekly_value(one, index); }));
    }
    return daily_frame(std::move(series));
}

// Every field starts out invalid (window 0, period 0, shrinkage -1, lag 0) and is repaired one at
// a time. Each expected message therefore proves which check runs first: window, then shrinkage,
// then period, then lags.
TEST(LagPlus, ConstructionRefusalsInOrder) {
    auto broken = settings(0, 0, ForecastObjective::Rmse, -1.0);
    broken.lag_features = lags_only({0});
    expect_invalid_input([&] { LagPlusForecaster::create(broken); }, "LagPlus validation_window must be positive");
    // Resetting to no value, rather than to a positive one, shows that an absent window is
    // accepted at construction.
    broken.validation_window.reset();
    expect_invalid_input([&] { LagPlusForecaster::create(broken); },
                         "LagPlus shrinkage_strength must be finite and non-negative");
    // An infinite strength is refused with the same message as a negative one.
    broken.shrinkage_strength = std::numeric_limits<double>::infinity();
    expect_invalid_input([&] { LagPlusForecaster::create(broken); },
                         "LagPlus shrinkage_strength must be finite and non-negative");
    broken.shrinkage_strength = 0.0;
    expect_invalid_input([&] { LagPlusForecaster::create(broken); }, "LagPlus seasonal_bucket_period must be positive");
    // 2147483648 is one past the largest signed 32-bit integer and is the first period refused;
    // 2147483647 is then accepted, so the lag check is reached.
    broken.seasonal_bucket_period = 2147483648ULL;
    expect_invalid_input([&] { LagPlusForecaster::create(broken); },
                         "LagPlus seasonal_bucket_period must be at most 2147483647");
    broken.seasonal_bucket_period = 2147483647ULL;
    expect_invalid_input([&] { LagPlusForecaster::create(broken); }, "target lags must be positive");
}

class LagPlusWindow : public ::testing::TestWithParam<std::pair<std::size_t, std::uint64_t>> {};

// Each parameter pair is the shortest series length of the panel and the window fit is expected to
// choose: 4 rows give 1, 12 give 2, 100 give 8. The fitted state and the metadata must report the
// same value.
TEST_P(LagPlusWindow, ChosenFromTheShortestSeries) {
    auto model = LagPlusForecaster::create(settings());
    model.fit(panel(GetParam().first));
    EXPECT_EQ(model.fitted()->validation_window, GetParam().second);
    EXPECT_EQ(model.metadata().as_object().at("validation_window").as_unsigned(), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Shortest, LagPlusWindow,
                         ::testing::Values(std::pair<std::size_t, std::uint64_t>{4, 1},
                                           std::pair<std::size_t, std::uint64_t>{12, 2},
                                           std::pair<std::size_t, std::uint64_t>{100, 8}));

TEST(LagPlus, FitRefusals) {
    auto model = LagPlusForecaster::create(settings(3));
    // The shortest series has 3 rows, equal to the window of 3, and is refused: the window must be
    // strictly smaller than each history.
    expect_invalid_input([&] { model.fit(panel(3)); },
                         "LagPlus validation_window must be smaller than every series history; minimum history is 3, "
                         "got 3");
    // One row is also shorter than the window, yet the two-row message is reported, so that check
    // comes before the window comparison.
    expect_invalid_input([&] { model.fit(daily_frame({daily_series("a", 1, [](std::size_t) { return 1.0; })})); },
                         "LagPlus requires at least two rows per series for a real holdout");
    ForecastFrameMetadata missing;
    missing.allow_missing_targets = true;
    // A single NaN at index 3 is refused even though the frame metadata allows missing targets.
    expect_invalid_input(
        [&] { model.fit(daily_frame({daily_series("a", 9, [](std::size_t i) { return i == 3 ? NAN : 1.0; })}, missing)); },
        "lag_plus requires observed finite targets; drop missing target rows or use a model that supports "
        "allow_missing_targets");
    ForecastFrameMetadata irregular;
    irregular.allow_irregular = true;
    // Only the allow_irregular flag is set here, and that alone is enough for the refusal.
    expect_invalid_input(
        [&] { model.fit(daily_frame({daily_series("a", 9, [](std::size_t i) { return double(i); })}, irregular)); },
        "lag_plus requires a regular ForecastFrame; use a regularized frame or a model that supports irregular "
        "history");
    // The model is still unfitted, yet horizon 0 reports the horizon message, so the horizon is
    // checked before the fitted state.
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { model.predict(1); }, "LagPlus must be fitted");
}

TEST(LagPlus, ShrunkenMeanAndSeasonalBuckets) {
    const std::vector<double> four{1.0, 2.0, 3.0, 2.0};
    // The result is the sum over count plus strength: the four values sum to 8, so strength 4
    // gives 8 / (4 + 4) = 1 and strength 0 gives the plain mean 8 / 4 = 2.
    EXPECT_DOUBLE_EQ(lag_plus_shrunken_mean(four, 4.0), 1.0);
    EXPECT_DOUBLE_EQ(lag_plus_shrunken_mean(four, 0.0), 2.0);
    EXPECT_EQ(lag_plus_seasonal_bucket(ts(2024, 1, 1), 7), 1u);      // a Monday
    EXPECT_EQ(lag_plus_seasonal_bucket(ts(2024, 1, 7, 23), 7), 0u);  // a Sunday, late
    // A period of 1000000 exceeds the day number, so the bucket is the day number itself.
    // 1970-01-01 is day 719163 when 0001-01-01 counts as day 1, and the bucket is that number
    // modulo the period.
    EXPECT_EQ(lag_plus_seasonal_bucket(ts(1970, 1, 1), 1000000), 719163u);
    // 0001-01-01 is day 1 and 0000-12-31 is day 0, which agrees with the Monday 2024-01-01 landing
    // on 1 and the Sunday on 0.
    EXPECT_EQ(lag_plus_seasonal_bucket(ts(1, 1, 1), 7), 1u);
    EXPECT_EQ(lag_plus_seasonal_bucket(ts(0, 12, 31), 7), 0u);
    // Negative days wrap to a non-negative remainder: -366 = -53 * 7 + 5.
    EXPECT_EQ(lag_plus_seasonal_bucket(ts(-1, 12, 31), 7), 5u);  // day -366
    // Every hour of the same day falls in the same bucket, so only the date counts.
    for (unsigned hour = 0; hour < 24; ++hour) EXPECT_EQ(lag_plus_seasonal_bucket(ts(2024, 3, 5, hour), 7), 2u);
}

// The inner mean is 10 at horizon 2 for series a on a Monday. Horizon +0.5, bucket 1 +0.25 and
// series -2.0 give 8.75; without a period the seasonal term is skipped, giving 8.5.
TEST(LagPlus, AdjustmentAddsTheThreeCorrections) {
    LagPlusFittedState state;
    state.horizon_corrections = {{2, 0.5}};
    state.seasonal_corrections = {{1, 0.25}};
    state.series_corrections = {{"a", -2.0}};
    const ForecastPrediction inner = prediction("a", ts(2024, 1, 1), 2, "ferrolinde_lag", 10.0);
    const ForecastPrediction with_season = lag_plus_adjust_prediction(inner, state, 7);
    // The adjusted prediction is relabelled with the outer model name.
    EXPECT_EQ(with_season.model, "lag_plus");
    EXPECT_DOUBLE_EQ(with_season.mean, 8.75);
    EXPECT_DOUBLE_EQ(lag_plus_adjust_prediction(inner, state, std::nullopt).mean, 8.5);
    const ForecastPrediction other = prediction("b", ts(2024, 1, 2), 1, "ferrolinde_lag", 10.0);
    // Series b, horizon 1 and bucket 2 have no stored correction, and a missing key adds nothing,
    // so the mean stays 10.
    EXPECT_DOUBLE_EQ(lag_plus_adjust_prediction(other, state, 7).mean, 10.0);
}

// The corrections recomputed from an independent validation fit: residuals of a lag model fitted
// on all but the last two rows of each series, grouped by horizon and shrunk.
TEST(LagPlus, HorizonCorrectionsMatchAHandComputedHoldout) {
    const ForecastFrame frame = panel(30);
    // A window of 2 and no seasonal period; the remaining settings match the check model built
    // below.
    auto model = LagPlusForecaster::create(settings(2));
    model.fit(frame);
    const LagPlusFittedState& state = *model.fitted();
    ASSERT_TRUE(state.enabled);

    std::vector<ForecastRow> training;
    std::vector<ForecastRow> holdout;
    for (const SeriesRows& series : frame.series()) {
        // The last two rows of every series form the holdout, matching the window of 2, and the
        // rest trains the check model.
        training.insert(training.end(), series.rows.begin(), series.rows.end() - 2);
        holdout.insert(holdout.end(), series.rows.end() - 2, series.rows.end());
    }
    // The lags, booster and backend are the same as settings() gives the forecaster, so its
    // holdout forecasts should equal the ones fit computed internally.
    auto check = FerrolindeLagForecaster::create(lags_only({1, 2}), small_booster(), LagTargetMode::level(),
                                                 SampleWeightMode::uniform(), "cpu");
    check.fit(ForecastFrame::create(training, frame.frequency(), frame.metadata()));
    const ForecastResult validation = check.predict(2);
    std::map<std::uint64_t, std::vector<double>> residuals;
    double squared = 0.0;
    for (const ForecastRow& row : holdout) {
        for (const ForecastPrediction& one : validation.predictions()) {
            // Predictions are matched to holdout rows by series and timestamp, and the horizon is
            // taken from the prediction.
            if (one.series_id == row.series_id && one.timestamp == row.timestamp) {
                residuals[one.horizon].push_back(row.target - one.mean);
                squared += (row.target - one.mean) * (row.target - one.mean);
            }
        }
    }
    // A two-step forecast yields horizons 1 and 2 only.
    ASSERT_EQ(residuals.size(), 2u);
    for (const auto& [horizon, values] : residuals) {
        EXPECT_DOUBLE_EQ(state.horizon_corrections.at(horizon), lag_plus_shrunken_mean(values, 4.0));
    }
    // There are six residuals, three series times two holdout rows; base_rmse is the uncorrected
    // inner model's holdout error.
    EXPECT_DOUBLE_EQ(state.base_rmse, std::sqrt(squared / 6.0));
    // The state is enabled, and the corrected holdout error is expected to be no worse than the
    // base error.
    EXPECT_LE(state.corrected_rmse, state.base_rmse);
    EXPECT_TRUE(state.seasonal_corrections.empty());

    // The final forecast is the refitted inner model's forecast plus the kept corrections.
    const ForecastResult forecast = model.predict(3);
    const ForecastResult inner = model.inner().predict(3);
    ASSERT_EQ(forecast.predictions().size(), inner.predictions().size());
    for (std::size_t index = 0; index < inner.predictions().size(); ++index) {
        // Predictions are compared position by position, so the wrapper must keep the inner
        // model's ordering.
        EXPECT_EQ(forecast.predictions()[index],
                  lag_plus_adjust_prediction(inner.predictions()[index], state, std::nullopt));
    }
}

TEST(LagPlus, AFailedFitLeavesTheModelAsItWas) {
    auto model = LagPlusForecaster::create(settings(std::nullopt, 7));
    model.fit(panel(20));
    const ForecastResult before = model.predict(4);
    // series_corrections is compared through its text form, which catches any change in its keys
    // or values.
    const std::string metadata_before = model.metadata().as_object().at("series_corrections").describe();
    // The one-row frame fails the two-row check before any fitting.
    EXPECT_THROW(model.fit(daily_frame({daily_series("a", 1, [](std::size_t) { return 1.0; })})), CoreError);
    // A frame the validation fit accepts but whose lags the booster cannot use fails later.
    EXPECT_THROW(model.fit(daily_frame({daily_series("z", 3, [](std::size_t i) { return double(i); })})), CoreError);
    // After both failures the earlier fit must still answer, with identical predictions and
    // unchanged corrections metadata.
    EXPECT_EQ(model.predict(4), before);
    EXPECT_EQ(model.metadata().as_object().at("series_corrections").describe(), metadata_before);
}

TEST(LagPlus, MetadataBeforeAndAfterFit) {
    auto model = LagPlusForecaster::create(settings(12, 7));
    const json::Value before = model.metadata();
    // Every key is present before fit, including the fitted statistics; the list is compared as a
    // whole, so adding or renaming a key fails here.
    EXPECT_EQ(metadata_keys(before),
              (std::vector<std::string>{"backend", "base_metadata", "base_model", "base_objective", "base_rmse",
                                        "base_wape", "corrected_objective", "corrected_rmse", "corrected_wape",
                                        "corrections", "enabled", "model", "objective", "seasonal_bucket_period",
                                        "seasonal_corrections", "series_corrections", "shrinkage_strength",
                                        "validation_window"}));
    const auto& unfitted = before.as_object();
    EXPECT_EQ(unfitted.at("model").as_string(), "lag_plus");
    EXPECT_EQ(unfitted.at("base_model").as_string(), "ferrolinde_lag");
    EXPECT_EQ(unfitted.at("backend").as_string(), "cpu");
    EXPECT_EQ(unfitted.at("seasonal_bucket_period").as_unsigned(), 7u);
    EXPECT_DOUBLE_EQ(unfitted.at("shrinkage_strength").as_float(), 4.0);
    // These keys are null until fit, while the settings-derived ones checked above already hold
    // values.
    for (const char* key : {"base_objective", "corrections", "enabled", "objective", "series_corrections",
                            "seasonal_corrections", "validation_window"}) {
        EXPECT_TRUE(unfitted.at(key).is_null()) << key;
    }
    model.fit(panel(40));
    const json::Value after = model.metadata();
    const auto& corrections = after.as_object().at("corrections").as_object();
    // A window of 12 gives one correction entry per holdout horizon.
    ASSERT_EQ(corrections.size(), 12u);
    // The second key is "10", which is the lexicographic order of the texts 1 to 12.
    EXPECT_EQ(metadata_keys(after.as_object().at("corrections")).at(1), "10");
    EXPECT_EQ(after.as_object().at("objective").as_string(), "rmse");
    EXPECT_TRUE(after.as_object().at("enabled").as_bool());
}

// Holdout targets that are all zero: both WAPE values are 0 and the gate keeps the corrections;
// under rmse_wape a non-zero RMSE is scaled by 1e-12.
TEST(LagPlus, ZeroHoldoutTargets) {
    // Rows from index 10 on are zero. With 11 rows and a window of 1, the only holdout row per
    // series is that zero row.
    const auto zero_tail = [](std::size_t series) {
        return [series](std::size_t index) { return index >= 10 ? 0.0 : weekly_value(series, index); };
    };
    const ForecastFrame frame = daily_frame({daily_series("a", 11, zero_tail(0)), daily_series("b", 11, zero_tail(1))});
    auto wape = LagPlusForecaster::create(settings(1, std::nullopt, ForecastObjective::Wape));
    wape.fit(frame);
    // Exact equality: zero actual totals must give a WAPE of 0, not a division by zero.
    EXPECT_EQ(wape.fitted()->base_wape, 0.0);
    EXPECT_EQ(wape.fitted()->corrected_wape, 0.0);
    EXPECT_TRUE(wape.fitted()->enabled);
    EXPECT_FALSE(wape.fitted()->horizon_corrections.empty());

    auto mixed = LagPlusForecaster::create(settings(1, std::nullopt, ForecastObjective::RmseWape));
    mixed.fit(frame);
    ASSERT_GT(mixed.fitted()->base_rmse, 0.0);
    // The expected objective is the base RMSE over the 1e-12 floor, then halved.
    EXPECT_DOUBLE_EQ(mixed.fitted()->base_objective, mixed.fitted()->base_rmse / 1e-12 / 2.0);
}

}  // namespace
}  // namespace ferrolinde::core
