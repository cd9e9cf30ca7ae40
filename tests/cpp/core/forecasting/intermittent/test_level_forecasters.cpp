/*
 * Tests the three single-level intermittent forecasters, Croston, SBA and TSB, through their
 * create, fit, predict and metadata calls on small daily frames built by the shared fixtures. Each
 * model takes its smoothing weights at creation, fits one level per series, and repeats that level
 * over every forecast step. The tests also pin the order in which bad arguments and bad frames are
 * refused. They check that a refused fit leaves the earlier fitted state unchanged, and that
 * results do not change with the worker count.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/intermittent/level_forecasters.hpp"
#include "json/json.hpp"
#include "../local/local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::expect_invalid_input;
using testing::means;
using testing::ts;

TEST(IntermittentLevelForecasters, FitOneLevelPerSeriesAndRepeatIt) {
    // "b" is listed first but predictions come out ordered by series id, so "a" fills indices 0–2.
    // "a" ends on Jan 6 and "b" on Jan 3, which gives first forecast dates of Jan 7 and Jan 4. "b"
    // is all zero and forecasts 0.
    const ForecastFrame frame = daily_frame({{"b", {0, 0, 0}}, {"a", {0, 0, 4, 0, 0, 2}}});
    // a: z = 4, p = 3, then z = 3 and p = 3: level 1.
    CrostonForecaster croston = CrostonForecaster::create(0.5);
    croston.fit(frame);
    const ForecastResult result = croston.predict(3);
    EXPECT_EQ(means(result), (std::vector<double>{1, 1, 1, 0, 0, 0}));
    const ForecastPrediction& first = result.predictions().front();
    EXPECT_EQ(first.series_id, "a");
    EXPECT_EQ(first.timestamp, ts(2024, 1, 7));
    EXPECT_EQ(first.model, "croston");
    EXPECT_EQ(result.predictions()[3].timestamp, ts(2024, 1, 4));
    // Horizon counts from 1 within each series, so index 5 is step 3 of "b".
    EXPECT_EQ(result.predictions()[5].horizon, 3u);

    SbaForecaster sba = SbaForecaster::create(0.5);
    sba.fit(frame);
    // SBA scales the Croston level 1 by 1 − alpha/2 = 0.75.
    EXPECT_EQ(means(sba.predict(1)), (std::vector<double>{0.75, 0}));
    EXPECT_EQ(sba.predict(1).predictions()[0].model, "sba");

    TsbForecaster tsb = TsbForecaster::create(0.5, 0.5);
    tsb.fit(daily_frame({{"s", {0, 0, 5, 0, 3}}}));
    // The TSB level is probability times size, 0.625 × 4 = 2.5, repeated for both steps.
    EXPECT_EQ(means(tsb.predict(2)), (std::vector<double>{2.5, 2.5}));
    // Metadata keys are written in sorted order, and series_count is the number of fitted series.
    EXPECT_EQ(json::to_text(tsb.metadata()), R"({"alpha":0.5,"beta":0.5,"model":"tsb","series_count":1})");
    EXPECT_EQ(json::to_text(croston.metadata()), R"({"alpha":0.5,"model":"croston","series_count":2})");
}

TEST(IntermittentLevelForecasters, RefusalsInTheirOrderKeepTheEarlierState) {
    // Before fit, series_count is null while the weights are already reported.
    EXPECT_EQ(json::to_text(TsbForecaster::create(0.2, 0.3).metadata()),
              R"({"alpha":0.2,"beta":0.3,"model":"tsb","series_count":null})");
    expect_invalid_input([] { CrostonForecaster::create(0.0); }, "alpha must be in (0, 1]");
    // alpha is checked before beta, so an alpha of 2.0 is reported even though beta 0.0 is also
    // bad.
    expect_invalid_input([] { TsbForecaster::create(2.0, 0.0); }, "alpha must be in (0, 1]");
    expect_invalid_input([] { TsbForecaster::create(0.2, 0.0); }, "beta must be in (0, 1]");
    // The alpha range is open at 0 and closed at 1.
    EXPECT_EQ(CrostonForecaster::create(1.0).alpha(), 1.0);

    SbaForecaster model = SbaForecaster::create(0.2);
    // The horizon check comes before the fitted check.
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { model.predict(3); }, "sba forecaster must be fitted");
    const ForecastFrame good = daily_frame({{"a", {1, 0, 2}}});
    model.fit(good);
    // This prediction is the baseline for the check at the end that the three refused fits changed
    // nothing.
    const ForecastResult before = model.predict(2);

    ForecastFrameMetadata missing;
    missing.allow_missing_targets = true;
    ForecastFrameMetadata irregular;
    irregular.allow_irregular = true;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    expect_invalid_input([&] { model.fit(daily_frame({{"a", {1, nan}}}, missing)); },
                         "sba requires observed finite targets; drop missing target rows or use a model that supports "
                         "allow_missing_targets");
    // The irregular flag is refused before any target is examined beyond the NaN scan.
    expect_invalid_input([&] { model.fit(daily_frame({{"a", {-1, 2}}}, irregular)); },
                         "sba requires a regular ForecastFrame; use a regularized frame or a model that supports "
                         "irregular history");
    // Row numbers count over the whole frame, series "b" following "a".
    expect_invalid_input([&] { model.fit(daily_frame({{"a", {1, 2}}, {"b", {3, -1}}})); },
                         "intermittent demand target at row 3 must be non-negative");
    // Equal to the earlier prediction: the refused fits did not touch the fitted state.
    EXPECT_EQ(model.predict(2), before);
}

TEST(IntermittentLevelForecasters, ResultsDoNotDependOnTheWorkerCount) {
    const ForecastFrame frame = testing::synthetic_panel(40, 30);
    const CrostonForecaster croston = CrostonForecaster::create(0.3);
    const TsbForecaster tsb = TsbForecaster::create(0.3, 0.2);
    // Both models are viewed through the Forecaster base so that one loop runs the same comparison
    // for each.
    for (const Forecaster* model : {static_cast<const Forecaster*>(&croston), static_cast<const Forecaster*>(&tsb)}) {
        // fit_predict_on runs with 1 and with 4 workers; the two results must be exactly equal,
        // not just close.
        EXPECT_EQ(testing::fit_predict_on(1, *model, frame, 5), testing::fit_predict_on(4, *model, frame, 5));
    }
}

}  // namespace
}  // namespace ferrolinde::core
