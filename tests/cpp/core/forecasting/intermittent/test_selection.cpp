/*
 * Tests IntermittentDemandForecaster, which holds out a trailing validation window for each series
 * and scores the candidate methods on it with the configured objective. It keeps the winning
 * method and its level, and prediction repeats that level. The tests check
 * intermittent_validation_loss for each objective and the fitted per-series state. They also check
 * tie breaking, the metadata layout before and after fit, and the order of refusals across create
 * and fit.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/intermittent/selection.hpp"
#include "json/json.hpp"
#include "../local/local_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::expect_invalid_input;
using testing::means;

// Builds a forecaster from a default config with only the window and objective set; the objective
// here defaults to wape.
IntermittentDemandForecaster model(std::optional<std::uint64_t> window = std::nullopt,
                                   ForecastObjective objective = ForecastObjective::Wape) {
    IntermittentDemandConfig config;
    config.validation_window = window;
    config.objective = objective;
    return IntermittentDemandForecaster::create(config);
}

TEST(IntermittentSelection, ValidationLossOfEachObjective) {
    const std::vector<double> y = {1, 0, 3};
    const std::vector<double> f = {2, 1, 1};
    // The errors are 1, 1 and 2, so the rmse is √(6/3).
    const double rmse = std::sqrt((1.0 + 1.0 + 4.0) / 3.0);
    EXPECT_EQ(intermittent_validation_loss(y, f, ForecastObjective::Rmse), rmse);
    // wape is Σ|error| / Σ|y| = 4 / 4.
    EXPECT_EQ(intermittent_validation_loss(y, f, ForecastObjective::Wape), 4.0 / 4.0);
    // The combined loss averages the rmse scaled by the mean of y (4/3) with the wape.
    EXPECT_EQ(intermittent_validation_loss(y, f, ForecastObjective::RmseWape), 0.5 * (rmse / (4.0 / 3.0) + 1.0));
    // An all-zero holdout: wape is the sum of the absolute forecasts, the scaled rmse divides by 1e-12.
    const std::vector<double> zeros = {0, 0};
    const std::vector<double> half = {0.5, 0.5};
    // 0.5 + 0.5 = 1.0.
    EXPECT_EQ(intermittent_validation_loss(zeros, half, ForecastObjective::Wape), 1.0);
    EXPECT_EQ(intermittent_validation_loss(zeros, half, ForecastObjective::RmseWape), 0.5 * (0.5 / 1e-12 + 1.0));
    // A perfect zero forecast of zeros scores exactly 0, with no 0/0.
    EXPECT_EQ(intermittent_validation_loss(zeros, zeros, ForecastObjective::RmseWape), 0.0);
    // Lengths 3 and 2 are refused.
    expect_invalid_input([&] { intermittent_validation_loss(y, half, ForecastObjective::Rmse); },
                         "intermittent validation length mismatch");
}

TEST(IntermittentSelection, PicksPerSeriesAndReportsItsChoices) {
    // 12 rows each, no window: w = 2 and the 10 training values admit adida (bucket 7).
    const ForecastFrame frame = daily_frame({
        {"quiet", {0, 3, 0, 2, 0, 0, 4, 0, 1, 0, 0, 0}},   // holdout all 0: zero wins with loss 0
        {"silent", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 5}},  // no demand in training: only zero is scored
        {"steady", {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},  // croston and adida exact: croston wins the tie
    });
    IntermittentDemandForecaster forecaster = model();
    forecaster.fit(frame);
    const IntermittentDemandState& state = *forecaster.state();
    EXPECT_EQ(state.validation_window, 2u);
    EXPECT_EQ(state.series.at("quiet").method, IntermittentMethod::Zero);
    EXPECT_EQ(state.series.at("quiet").validation_loss, 0.0);
    EXPECT_EQ(state.series.at("quiet").level, 0.0);
    // zero_fraction counts all 12 rows, holdout included: 8 of them are zero.
    EXPECT_EQ(state.series.at("quiet").zero_fraction, 8.0 / 12.0);
    EXPECT_EQ(state.series.at("silent").method, IntermittentMethod::Zero);
    // The holdout {2, 5} forecast as zeros gives a wape of 7 / 7 = 1.
    EXPECT_EQ(state.series.at("silent").validation_loss, 1.0);
    const IntermittentSeriesState& steady = state.series.at("steady");
    EXPECT_EQ(steady.method, IntermittentMethod::Croston);
    EXPECT_EQ(steady.level, 2.0);

    const ForecastResult result = forecaster.predict(2);
    // Series come out sorted by id: quiet, silent, steady; the first two forecast 0.
    EXPECT_EQ(means(result), (std::vector<double>{0, 0, 0, 0, steady.level, steady.level}));
    EXPECT_EQ(result.predictions()[0].model, "intermittent_demand");
    const std::string metadata = json::to_text(forecaster.metadata());
    EXPECT_NE(metadata.find(R"({"level":0.0,"method":"zero","series_id":"quiet","validation_loss":0.0,)"
                            R"("zero_fraction":0.6666666666666666})"),
              std::string::npos)
        << metadata;
    // rfind from position 0 checks that the text starts with this prefix; the defaults are alpha
    // 0.2, beta 0.2 and bucket 7.
    EXPECT_EQ(metadata.rfind(R"({"alpha":0.2,"beta":0.2,"bucket_size":7,"model":"intermittent_demand",)"
                             R"("objective":"wape","series":[)",
                             0),
              0u)
        << metadata;
    EXPECT_NE(metadata.find(R"(],"validation_window":2})"), std::string::npos);
    // Unfitted, both series and validation_window are null even though a window of 3 was
    // configured.
    EXPECT_EQ(json::to_text(model(3).metadata()),
              R"({"alpha":0.2,"beta":0.2,"bucket_size":7,"model":"intermittent_demand","objective":"wape",)"
              R"("series":null,"validation_window":null})");
}

TEST(IntermittentSelection, TiesGoToTheEarlierMethod) {
    // With alpha and beta 1 a steady series is forecast exactly by tsb (evaluated first) and by
    // croston: the tie goes to croston, the earlier method.
    IntermittentDemandConfig config;
    config.alpha = 1.0;
    config.beta = 1.0;
    // A window of 1 scores each method on the last value only.
    config.validation_window = 1;
    IntermittentDemandForecaster forecaster = IntermittentDemandForecaster::create(config);
    forecaster.fit(daily_frame({{"s", {3, 3, 3, 3}}}));
    EXPECT_EQ(forecaster.state()->series.at("s").method, IntermittentMethod::Croston);
    EXPECT_EQ(forecaster.state()->series.at("s").validation_loss, 0.0);
}

TEST(IntermittentSelection, RefusalsInTheirOrder) {
    IntermittentDemandConfig bad;
    bad.alpha = 0.0;
    // create checks alpha, beta, bucket_size and then validation_window, each step fixing the
    // previous field.
    expect_invalid_input([&] { IntermittentDemandForecaster::create(bad); }, "alpha must be in (0, 1]");
    bad.alpha = 0.5;
    bad.beta = 1.5;
    expect_invalid_input([&] { IntermittentDemandForecaster::create(bad); }, "beta must be in (0, 1]");
    bad.beta = 0.5;
    bad.bucket_size = 0;
    expect_invalid_input([&] { IntermittentDemandForecaster::create(bad); },
                         "intermittent demand ADIDA bucket_size must be positive");
    bad.bucket_size = 7;
    bad.validation_window = 0;
    expect_invalid_input([&] { IntermittentDemandForecaster::create(bad); },
                         "intermittent demand validation_window must be positive");

    IntermittentDemandForecaster forecaster = model(5);
    // The horizon check comes before the fitted check.
    expect_invalid_input([&] { forecaster.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { forecaster.predict(1); }, "intermittent demand forecaster must be fitted");
    // The window must be strictly below the shortest history; "a" has 5 rows, so 5 is refused.
    expect_invalid_input([&] { forecaster.fit(daily_frame({{"a", {1, 2, 3, 4, 5}}, {"b", {1, 2, 3, 4, 5, 6}}})); },
                         "intermittent demand validation_window must be smaller than every series history; minimum "
                         "history is 5, got 5");
    IntermittentDemandForecaster four = model(4);
    // A window of 4 on 5 rows is accepted and kept as given.
    four.fit(daily_frame({{"a", {1, 2, 3, 4, 5}}}));
    EXPECT_EQ(four.state()->validation_window, 4u);
    IntermittentDemandForecaster open = model();
    // With no window set, any series with one row is refused.
    expect_invalid_input([&] { open.fit(daily_frame({{"a", {1, 2, 3, 4, 5}}, {"b", {1}}})); },
                         "intermittent demand selection requires at least two rows per series for a real holdout");
    // Rows count from 0 across the frame: "a" takes rows 0–2 and "b" rows 3–4, so −2 is at row 4.
    expect_invalid_input([&] { open.fit(daily_frame({{"a", {1, 2, 3}}, {"b", {1, -2}}})); },
                         "intermittent demand target at row 4 must be non-negative");
}

}  // namespace
}  // namespace ferrolinde::core
