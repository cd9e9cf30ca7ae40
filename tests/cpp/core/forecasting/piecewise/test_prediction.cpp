/*
 * Tests how a fitted piecewise linear seasonal forecaster turns coefficients into means,
 * intervals, and sample, quantile and component exports. Most tests build the model through
 * hand_model and hand_series, so the expected numbers follow from known coefficients, residuals
 * and covariances; one test fits real rows. Predictions are checked against closed-form trends,
 * multipliers and shocks. Draws are checked across thread counts and seeds, and logistic outputs
 * against the floor and cap. Request validation is checked against an exact order of error
 * messages, including refusals that must come before any step is computed.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.hpp"

#include "base/parallel.hpp"
#include "core/forecasting/piecewise/documents.hpp"
#include "core/forecasting/piecewise/draws.hpp"
#include "core/forecasting/piecewise/forecaster.hpp"
#include "core/forecasting/piecewise/piecewise_fixtures.hpp"
#include "core/forecasting/piecewise/uncertainty.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::bare_config;
using testing::daily_rows;
using testing::day;
using testing::expect_invalid_input;
using testing::hand_model;
using testing::hand_series;

using Model = PiecewiseLinearSeasonalForecaster;

// Searches by horizon and level. The exact double comparison works because the levels are copied
// from the config's literals, and throwing turns a missing interval into a test failure.
const ForecastIntervalPrediction& interval_at(const ForecastResult& result, std::uint64_t horizon, double level) {
    for (const ForecastIntervalPrediction& interval : result.intervals()) {
        if (interval.horizon == horizon && interval.level == level) return interval;
    }
    throw std::runtime_error("no such interval");
}

// Without changepoints or seasonal terms the forecast is the fitted line c0 + c1 × t itself.
TEST(PiecewisePrediction, FittedLineWithoutChangepointsExtendsTheLine) {
    // Fits 30 daily rows with y = 3 + 0.25·i inside an immediately invoked lambda, so the fitted
    // model can be const.
    const Model fitted = [] {
        Model model = Model::create(bare_config());
        model.fit(ForecastFrame::from_rows(daily_rows("s", 30, [](int i) { return 3.0 + 0.25 * i; }), ForecastFrequency::Daily));
        return model;
    }();
    const ForecastResult result = fitted.predict(5);
    const std::vector<double>& c = fitted.fitted()->series.at("s").coefficients;
    ASSERT_EQ(c.size(), 2u);
    ASSERT_EQ(result.predictions().size(), 5u);
    for (const ForecastPrediction& prediction : result.predictions()) {
        // The last training row has elapsed index 29, so horizon h sits at t = 29 + h; h = 1 gives
        // t = 30 and a mean near 3 + 7.5 = 10.5.
        const double t = static_cast<double>(29 + prediction.horizon);
        EXPECT_EQ(prediction.timestamp, day(29 + static_cast<int>(prediction.horizon)));
        EXPECT_EQ(prediction.model, "piecewise_linear_seasonal");
        EXPECT_NEAR(prediction.mean, c[0] + c[1] * t, 1e-9);
        EXPECT_NEAR(prediction.mean, 3.0 + 0.25 * t, 1e-3);  // the fit's small ridge penalty aside
    }
    // bare_config asks for no interval levels, so no intervals are produced.
    EXPECT_TRUE(result.intervals().empty());
}

TEST(PiecewisePrediction, IntervalsWithoutDrawsAreMeanPlusMinusZTimesTheTotalSpread) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.interval_levels = {0.8, 0.95};
    const Model model = hand_model(config, {{"a", hand_series({2.0, 0.5})}});
    const ForecastResult result = model.predict(3);
    // r is the root mean square of five residuals whose squares sum to 0.55, so r² = 0.11.
    const double r = std::sqrt((0.09 + 0.16 + 0.25 + 0.04 + 0.01) / 5.0);
    for (const ForecastPrediction& prediction : result.predictions()) {
        const double t = 9.0 + static_cast<double>(prediction.horizon);
        EXPECT_DOUBLE_EQ(prediction.mean, 2.0 + 0.5 * t);
        // Takes the quadratic form of (1, t) with a 2×2 covariance of 0.04, 0.005 (off-diagonal,
        // counted twice) and 0.02, then scales its root by 0.35. At h = 1, t = 10, this gives 0.04
        // + 0.1 + 2.0 = 2.14.
        const double variance = 0.04 + 2.0 * 0.005 * t + 0.02 * t * t;
        const double coefficient_sd = std::sqrt(variance) * 0.35;
        for (const auto& [level, z] : {std::pair{0.8, 1.2815515655446004}, std::pair{0.95, 1.959963984540054}}) {
            const ForecastIntervalPrediction& interval = interval_at(result, prediction.horizon, level);
            // The residual and coefficient spreads add in quadrature before z scales them. At h =
            // 1 this is √(0.11 + 2.14·0.1225) ≈ 0.610, so the 0.8 half-width is about 0.782.
            const double half = z * std::sqrt(r * r + coefficient_sd * coefficient_sd);
            EXPECT_NEAR(interval.lower, prediction.mean - half, 1e-8);
            EXPECT_NEAR(interval.upper, prediction.mean + half, 1e-8);
        }
    }
}

TEST(PiecewisePrediction, ResidualShockAndTrendMultipliersMoveTheMean) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.residual_shock_window = 3;
    config.residual_shock_scale = 0.5;
    config.residual_shock_decay = 0.8;
    config.trend_adjustments = {{1, 2.0}, {2, 3.0}};
    config.trend_adjustments_by_series = {{"a", {{1, 1.5}}}};
    FittedPiecewiseLinearSeasonalSeries series = hand_series({2.0, 0.5});
    // All of series a's last three residuals, inside the window of 3, are positive, so a shock
    // applies to it.
    series.residuals = {-4.0, 1.0, 2.0, 3.0};
    FittedPiecewiseLinearSeasonalSeries mixed = hand_series({2.0, 0.5});
    mixed.residuals = {-1.0, 2.0, 3.0};
    const Model model = hand_model(config, {{"a", series}, {"b", mixed}});
    const ForecastResult result = model.predict(3);
    // Per-series adjustments override the shared map horizon by horizon. Series a gets 1.5 at h =
    // 1 from its own entry, 3.0 at h = 2 from the shared map, and 1.0 at h = 3, where neither map
    // has an entry.
    const double multipliers[] = {1.5, 3.0, 1.0};
    for (const ForecastPrediction& prediction : result.predictions()) {
        const double trend = 2.0 + 0.5 * (9.0 + static_cast<double>(prediction.horizon));
        if (prediction.series_id == "a") {
            const double multiplier = multipliers[prediction.horizon - 1];
            // The shock starts at 1.0 and decays by a factor of 0.8 per further step: 1.0, 0.8,
            // 0.64.
            const double shock = std::pow(0.8, static_cast<double>(prediction.horizon - 1)) * 1.0;
            // The multiplier scales the trend and the shock is added afterwards; at h = 1, t = 10
            // and the trend is 7, so the mean is 7·1.5 + 1 = 11.5.
            EXPECT_NEAR(prediction.mean, trend + (trend * multiplier - trend) + shock, 1e-12);
        } else {
            // Residuals of both signs give no shock; the shared multiplier applies.
            const double multiplier = prediction.horizon == 3 ? 1.0 : prediction.horizon == 1 ? 2.0 : 3.0;
            EXPECT_NEAR(prediction.mean, trend * multiplier, 1e-12);
        }
    }
    // The component records report the same prediction, multiplier and shock.
    const json::Value components = json::parse(piecewise_components_json(model, 3));
    const json::Value& first = components.find("records")->as_array().front();
    // The first component record is series a at horizon 1, so it carries the 1.5 multiplier and
    // the undecayed shock; exact equality needs the JSON to round-trip the double.
    EXPECT_EQ(first.find("prediction")->as_float(), result.predictions().front().mean);
    EXPECT_EQ(first.find("trend_adjustment_multiplier")->as_float(), 1.5);
    EXPECT_EQ(first.find("residual_shock")->as_float(), 1.0);
}

TEST(PiecewisePrediction, EveryFutureOutputCountsFromTheAnchor) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.uncertainty_samples = 2;
    config.quantile_levels = {0.5};
    // Anchors series a at day(12), while series b keeps its last training day, which its first
    // prediction at day(10) shows to be day(9).
    const Model model = hand_model(config, {{"a", hand_series({2.0, 0.5})}, {"b", hand_series({1.0, 0.0})}},
                                   {{"a", day(12)}});
    const ForecastResult result = model.predict(1);
    EXPECT_EQ(result.predictions()[0].timestamp, day(13));
    // The mean is evaluated at the anchor's elapsed time, t = 13, not at the training end plus
    // one.
    EXPECT_EQ(result.predictions()[0].mean, 2.0 + 0.5 * 13.0);
    // Predictions are grouped by series, so with horizon 1 the second entry is series b's only
    // step.
    EXPECT_EQ(result.predictions()[1].timestamp, day(10));
    for (const std::string& text : {piecewise_samples_json(model, 1), piecewise_quantiles_json(model, 1, std::nullopt),
                                    piecewise_components_json(model, 1)}) {
        const json::Value document = json::parse(text);
        const json::Value::Array& records = document.find("records")->as_array();
        // Every export lists series a's anchored step first and series b's step last; the expected
        // strings are the text forms of day(13) and day(10).
        EXPECT_EQ(records.front().find("timestamp")->as_string(), "2024-01-14T00:00:00") << text;
        EXPECT_EQ(records.back().find("timestamp")->as_string(), "2024-01-11T00:00:00") << text;
    }
}

TEST(PiecewisePrediction, HorizonTimestampsStartAtTheAnchorEvenBeforeTheLastTimestamp) {
    const Model model = hand_model(bare_config(), {{"a", hand_series({2.0, 0.5})}, {"b", hand_series({1.0, 0.0})}},
                                   {{"b", day(5)}});
    // Series b's anchor, day(5), lies before its last training day, yet its steps start at day(6)
    // and not after the training end.
    const auto timestamps = piecewise_horizon_timestamps(*model.fitted(), 2);
    ASSERT_EQ(timestamps.size(), 2u);
    EXPECT_EQ(timestamps[0].first, "a");
    EXPECT_EQ(timestamps[0].second, (std::vector<ForecastTimestamp>{day(10), day(11)}));
    EXPECT_EQ(timestamps[1].second, (std::vector<ForecastTimestamp>{day(6), day(7)}));
    std::vector<std::string> texts{"kept"};
    // The fold appends to the vector it is given, so "kept" stays ahead of the formatted
    // timestamps.
    format_forecast_timestamp_fold(timestamps[1].second, texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"kept", "2024-01-07T00:00:00", "2024-01-08T00:00:00"}));
}

// A model with trend draws at every future step: changepoints give a positive trend_delta_scale.
Model drawing_model(PiecewiseLinearSeasonalConfig config, int series_count) {
    PiecewiseFittedSeriesMap series;
    for (int index = 0; index < series_count; ++index) {
        FittedPiecewiseLinearSeasonalSeries one = hand_series({1.0 + index, 0.3, -0.1}, {4.0});
        one.trend_delta_scale = 0.2;
        series.emplace("s" + std::to_string(index), std::move(one));
    }
    return hand_model(std::move(config), std::move(series));
}

// 64 samples together with two interval levels and three quantile levels make every draw-based
// output non-empty.
PiecewiseLinearSeasonalConfig drawing_config() {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.interval_levels = {0.5, 0.9};
    config.quantile_levels = {0.1, 0.5, 0.9};
    config.uncertainty_samples = 64;
    return config;
}

TEST(PiecewisePrediction, DrawsAreIdenticalOnOneAndEightThreadsAndFollowTheSeed) {
    struct Outputs {
        ForecastResult result;
        std::string samples;
        std::string quantiles;
    };
    // Runs the mean forecast and both draw exports inside a pool of the given size. The optional
    // lets Outputs be built inside the task and moved out afterwards.
    const auto outputs = [](const Model& model, std::size_t threads) {
        base::WorkerPool pool(threads);
        std::optional<Outputs> out;
        pool.run([&] {
            out.emplace(Outputs{model.predict(6), piecewise_samples_json(model, 6),
                                piecewise_quantiles_json(model, 6, std::nullopt)});
        });
        return std::move(*out);
    };
    const Model model = drawing_model(drawing_config(), 12);
    const Outputs one = outputs(model, 1);
    const Outputs eight = outputs(model, 8);
    // The draws must not depend on how many workers compute them.
    EXPECT_EQ(one.result.predictions(), eight.result.predictions());
    EXPECT_EQ(one.result.intervals(), eight.result.intervals());
    EXPECT_EQ(one.samples, eight.samples);
    EXPECT_EQ(one.quantiles, eight.quantiles);

    PiecewiseLinearSeasonalConfig reseeded = drawing_config();
    reseeded.uncertainty_seed = 7;
    const Outputs other = outputs(drawing_model(reseeded, 12), 8);
    // A new seed changes every draw-based output but leaves the means unchanged, since they use no
    // draws.
    EXPECT_EQ(one.result.predictions(), other.result.predictions());
    EXPECT_NE(one.result.intervals(), other.result.intervals());
    EXPECT_NE(one.samples, other.samples);
    EXPECT_NE(one.quantiles, other.quantiles);
}

TEST(PiecewisePrediction, IntervalsWithDrawsWidenByTheEmpiricalTrendQuantiles) {
    const Model model = drawing_model(drawing_config(), 1);
    const FittedPiecewiseLinearSeasonalSeries& fitted = model.fitted()->series.at("s0");
    const ForecastResult result = model.predict(4);
    // Rebuilds the 0.9 interval from its parts: the residual RMS, the point forecast's coefficient
    // spread, and the 64 draws, which must equal those that predict used.
    const double r = piecewise_residual_rms(fitted.residuals);
    for (const ForecastPrediction& prediction : result.predictions()) {
        const double t = 9.0 + static_cast<double>(prediction.horizon);
        const GrowthBounds bounds{};
        const PiecewisePointForecast point =
            piecewise_point_forecast(fitted, "s0", prediction.timestamp, prediction.horizon, t, bounds, model.config());
        std::vector<double> draws =
            piecewise_sampled_point_forecast(fitted, "s0", prediction.timestamp, prediction.horizon, t, model.config());
        ASSERT_EQ(draws.size(), 64u);
        std::sort(draws.begin(), draws.end());
        // The Gaussian part combines the coefficient and residual spreads, while the empirical
        // draw quantiles shift each bound away from the mean.
        const double sd = std::sqrt(point.coefficient_sd * point.coefficient_sd + r * r);
        const ForecastIntervalPrediction& interval = interval_at(result, prediction.horizon, 0.9);
        // numpy.quantile(method="linear") at 0.05 and 0.95 of 64 values: positions 3.15 and 59.85.
        const double low = 0.85 * draws[3] + 0.15 * draws[4];
        const double high = 0.15 * draws[59] + 0.85 * draws[60];
        // 1.6448536269514722 is the standard normal quantile for a two-sided 0.9 interval, and it
        // widens the empirical bounds on both sides.
        EXPECT_NEAR(interval.lower, prediction.mean + low - 1.6448536269514722 * sd, 1e-8);
        EXPECT_NEAR(interval.upper, prediction.mean + high + 1.6448536269514722 * sd, 1e-8);
    }
}

TEST(PiecewisePrediction, LogisticOutputsStayBetweenFloorAndCap) {
    PiecewiseLinearSeasonalConfig config = drawing_config();
    // A very wide trend spread (scale 40, delta scale 1.5, residual scale 4) and levels close to 0
    // and 1 push every output against the bounds.
    config.growth = PiecewiseLinearGrowth::Logistic;
    config.cap = 10.0;
    config.floor = 2.0;
    config.interval_levels = {0.5, 0.999};
    config.quantile_levels = {0.0001, 0.5, 0.9999};
    config.trend_uncertainty_scale = 40.0;
    config.trend_uncertainty_policy = PiecewiseLinearTrendUncertaintyPolicy::Normal;
    PiecewiseFittedSeriesMap series;
    for (const double slope : {-2.0, 0.0, 3.0}) {
        FittedPiecewiseLinearSeasonalSeries one = hand_series({0.5, slope, 0.5}, {4.0});
        one.trend_delta_scale = 1.5;
        one.transformed_residual_scale = 4.0;
        series.emplace("slope" + std::to_string(slope), std::move(one));
    }
    const Model model = hand_model(config, std::move(series));
    const ForecastResult result = model.predict(30);
    for (const ForecastPrediction& prediction : result.predictions()) {
        // Means and interval bounds may touch the floor or the cap.
        EXPECT_GE(prediction.mean, 2.0);
        EXPECT_LE(prediction.mean, 10.0);
    }
    for (const ForecastIntervalPrediction& interval : result.intervals()) {
        EXPECT_GE(interval.lower, 2.0);
        EXPECT_LE(interval.upper, 10.0);
        EXPECT_LE(interval.lower, interval.upper);
    }
    std::size_t checked = 0;
    for (const std::string& text : {piecewise_samples_json(model, 30), piecewise_quantiles_json(model, 30, std::nullopt)}) {
        const json::Value document = json::parse(text);
        for (const json::Value& record : document.find("records")->as_array()) {
            const double value = record.find("prediction")->as_float();
            // Sample and quantile records must lie strictly inside (2, 10).
            EXPECT_GT(value, 2.0);
            EXPECT_LT(value, 10.0);
            ++checked;
        }
    }
    // 3 series × 30 steps × (64 sample records + 3 quantile records) = 6030, so no record is
    // skipped.
    EXPECT_EQ(checked, 3u * 30u * (64u + 3u));
}

TEST(PiecewisePrediction, RequestChecksComeInOrder) {
    const Model unfitted = Model::create(bare_config());
    // The fitted check comes first, so even a horizon of 0 or an empty timestamp map reports the
    // unfitted state.
    expect_invalid_input([&] { (void)unfitted.predict(0); }, "forecaster must be fitted before predict");
    expect_invalid_input([&] { (void)unfitted.predict_at_timestamps({}); }, "forecaster must be fitted before predict");
    expect_invalid_input([&] { (void)unfitted.fitted_series_ids(); }, "forecaster must be fitted before predict");
    const Model model = hand_model(bare_config(), {{"a", hand_series({2.0, 0.5})}, {"b", hand_series({1.0, 0.0})}});
    expect_invalid_input([&] { (void)model.predict(0); }, "forecast horizon must be positive");
    // 2^40 passes the positive check and is then refused by the size guard.
    expect_invalid_input([&] { (void)model.predict(std::uint64_t{1} << 40); }, "forecast horizon is too large");
    EXPECT_EQ(model.fitted_series_ids(), (std::vector<std::string>{"a", "b"}));

    const std::vector<ForecastTimestamp> later{day(11), day(12)};
    struct Case {
        PiecewiseTimestampsBySeries timestamps;
        std::string message;
    };
    // The order of checks is pinned. A missing fitted series is reported before an unknown one,
    // and an empty or non-increasing list is also reported before an unknown series. Series c is
    // reported as unknown only once a and b are valid. day(9), the last training day, is not
    // strictly after itself, and two day(12) entries are not strictly increasing.
    const std::vector<Case> cases{
        {{}, "future_timestamps must contain at least one timestamp"},
        {{{"b", later}, {"z", later}}, "future_timestamps_by_series is missing fitted series a"},
        {{{"a", {}}, {"z", later}}, "future_timestamps for series a must not be empty"},
        {{{"a", {day(9)}}, {"b", later}},
         "future_timestamps for series a must be strictly after the last training timestamp and increasing"},
        {{{"a", later}, {"b", {day(12), day(12)}}},
         "future_timestamps for series b must be strictly after the last training timestamp and increasing"},
        {{{"a", later}, {"b", later}, {"c", later}}, "future_timestamps_by_series contains unknown series c"},
    };
    for (const Case& c : cases) expect_invalid_input([&] { (void)model.predict_at_timestamps(c.timestamps); }, c.message);

    // Horizons count positions in each series' list, not days: a's day(12) and day(20) become
    // horizons 1 and 2, while the means use elapsed days 12 and 20.
    const ForecastResult result = model.predict_at_timestamps({{"a", {day(12), day(20)}}, {"b", later}});
    ASSERT_EQ(result.predictions().size(), 4u);
    EXPECT_EQ(result.predictions()[0].horizon, 1u);
    EXPECT_EQ(result.predictions()[0].mean, 2.0 + 0.5 * 12.0);
    EXPECT_EQ(result.predictions()[1].horizon, 2u);
    EXPECT_EQ(result.predictions()[1].mean, 2.0 + 0.5 * 20.0);

    // The driver needs an entry for every fitted series, and it refuses the omission of b with its
    // own message.
    expect_invalid_input(
        [&] { (void)piecewise_series_prediction_driver(model.config(), *model.fitted(), {{"a", later}}); },
        "missing prediction timestamps for series b");
}

TEST(PiecewisePrediction, ElapsedDaysTruncateTowardZero) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    const Model model = hand_model(config, {{"a", hand_series({2.0, 0.5})}});
    // The timestamp is day(0) moved by −2 s plus 0.5 s, i.e. −1.5 s. The elapsed time truncates
    // toward zero to −1 s, which is −1/86400 days, where flooring would give −2 s.
    const std::vector<PiecewisePredictionItem> items = piecewise_series_predictions(
        std::vector<ForecastTimestamp>{*day(0).checked_add(TimeDelta{-2, 500'000'000})},
        model.fitted()->series.at("a"), "a", config, false, 0.0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].prediction.mean, 2.0 + 0.5 * (-1.0 / 86400.0));
    // An empty timestamp list yields no items.
    EXPECT_TRUE(piecewise_series_predictions({}, model.fitted()->series.at("a"), "a", config, true, 0.0).empty());
}

TEST(PiecewisePrediction, SampleCountsNoMemoryCanHoldAreRefused) {
    PiecewiseLinearSeasonalConfig config = drawing_config();
    // 2^59 samples per step are refused by the configuration guard, both in predict and in the
    // quantile export.
    config.uncertainty_samples = std::uint64_t{1} << 59;
    const Model model = drawing_model(config, 1);
    expect_invalid_input([&] { (void)model.predict(1); }, "piecewise seasonal configuration is too large");
    expect_invalid_input([&] { (void)piecewise_quantiles_json(model, 1, std::nullopt); },
                         "piecewise seasonal configuration is too large");
    // series × horizon × samples records overflow before any is made (the steps themselves stay
    // on the time axis).
    config.uncertainty_samples = std::uint64_t{1} << 40;
    // With 3 series, 2,000,000 steps and 2^40 samples, the record count trips the horizon guard
    // before any record is built.
    expect_invalid_input([&] { (void)piecewise_samples_json(drawing_model(config, 3), 2'000'000); },
                         "forecast horizon is too large");
}

// Every future output places the last step of every series on the time axis and sizes its
// records before it works out any step: a horizon whose steps leave the date-time range fails at
// once with the stepping's own message, and one whose records no memory can hold with the horizon
// guard's (the up-front look is the only one made: a stop request at the first look is never seen).
TEST(PiecewisePrediction, OutputsRefuseUnplaceableOrUnholdableHorizonsBeforeAnyStep) {
    PiecewiseLinearSeasonalConfig config = drawing_config();
    config.uncertainty_samples = 4;
    const Model model = drawing_model(config, 2);
    // Each of the four outputs is run with the same horizons through a uniform callable.
    const std::vector<std::function<void(std::uint64_t)>> outputs = {
        [&](std::uint64_t horizon) { (void)model.predict(horizon); },
        [&](std::uint64_t horizon) { (void)piecewise_samples_json(model, horizon); },
        [&](std::uint64_t horizon) { (void)piecewise_quantiles_json(model, horizon, std::nullopt); },
        [&](std::uint64_t horizon) { (void)piecewise_components_json(model, horizon); },
    };
    for (std::size_t index = 0; index < outputs.size(); ++index) {
        std::uint64_t looks = 0;
        {
            // The interrupt hook is a plain function pointer, since the unary + converts the
            // captureless lambda. It therefore reaches the per-output counter through a static
            // pointer rather than a capture.
            static std::uint64_t* counter = nullptr;
            counter = &looks;
            // The hook counts each look and requests a stop from the second look on, and the zero
            // interval lets it be consulted at once.
            const base::InterruptScope scope(+[] { return ++*counter > 1; }, std::chrono::nanoseconds(0));
            // 10^9 days lie far beyond the year 262143.
            expect_invalid_input([&] { outputs[index](1'000'000'000); }, "forecast timestamp overflow");
            // 2^31 steps are refused by the horizon guard before any stepping is tried, while 10^9
            // passes that guard and then fails on the time axis.
            expect_invalid_input([&] { outputs[index](std::uint64_t{1} << 31); }, "forecast horizon is too large");
        }
        // Zero looks shows that both refusals happen before the interruptible stepping begins.
        EXPECT_EQ(looks, 0u) << "output " << index;
    }
    // 10^7 steps fit on the time axis, but 10^7 steps of 2^40 samples fit in no memory.
    config.uncertainty_samples = std::uint64_t{1} << 40;
    expect_invalid_input([&] { (void)piecewise_samples_json(drawing_model(config, 1), 10'000'000); },
                         "forecast horizon is too large");
}

}  // namespace
}  // namespace ferrolinde::core
