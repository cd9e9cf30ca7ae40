/*
 * Tests two forecasters. KrigingForecaster predicts each series' last value by kriging the other
 * series at their coordinates. SpatialPiecewiseKrigingForecaster adds a spatial step to a
 * piecewise base forecast, either a kriged residual correction or kriged regressors. The fixtures
 * build two- and three-series daily frames and mode-specific settings. The tests follow the
 * create, fit, predict order and check the expected refusals at each stage, including the order in
 * which they are raised.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/forecast_fixtures.hpp"
#include "core/forecasting/kriging/kriging_forecaster.hpp"
#include "core/forecasting/kriging/spatial_piecewise_forecaster.hpp"
#include "core/forecasting/piecewise/piecewise_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::expect_invalid_input;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Series A holds 8, 9, 10 and series B holds 18, 19, 20, so their last values are 10 and 20.
ForecastFrame last_values_frame() {
    std::vector<ForecastRow> rows = testing::daily_rows("A", 3, [](int i) { return 8.0 + i; });
    for (ForecastRow& row : testing::daily_rows("B", 3, [](int i) { return 18.0 + i; })) rows.push_back(row);
    return ForecastFrame::from_rows(std::move(rows), ForecastFrequency::Daily);
}

// A nugget of 1e-9 is almost an exact interpolator, so kriging from a single neighbor returns that
// neighbor's value to about 1e-9.
OrdinaryKrigingConfig small_nugget() { return OrdinaryKrigingConfig::from_range_nugget(1.0, 1e-9); }

// Each series is predicted from the other only: A gets B's last value 20 and B gets A's 10, the
// same at every horizon.
TEST(KrigingForecaster, EachSeriesIsKrigedFromTheOther) {
    KrigingForecaster model =
        KrigingForecaster::create({{"A", {0.0, 0.0}}, {"B", {1.0, 0.0}}}, small_nugget(), "cpu");
    // A zero horizon is refused before the fitted check, and predict before fit is refused.
    expect_invalid_input([&] { model.predict(0); }, "forecast horizon must be positive");
    expect_invalid_input([&] { model.predict(3); }, "forecaster must be fitted before predict");
    model.fit(last_values_frame());
    const ForecastResult result = model.predict(3);
    // 2 series times 3 horizons give 6 rows. Horizon h is stamped day(2 + h), and the plain
    // kriging model returns no intervals or details.
    ASSERT_EQ(result.predictions().size(), 6u);
    for (const ForecastPrediction& prediction : result.predictions()) {
        EXPECT_EQ(prediction.model, "kriging");
        EXPECT_NEAR(prediction.mean, prediction.series_id == "A" ? 20.0 : 10.0, 1e-9);
        EXPECT_EQ(prediction.timestamp, testing::day(2 + static_cast<int>(prediction.horizon)));
    }
    EXPECT_TRUE(result.intervals().empty());
    EXPECT_TRUE(result.details().empty());
}

// The config is validated before the coordinates are looked at: a zero range is reported even
// though the map is also empty.
TEST(KrigingForecaster, RefusalsInTheirOrder) {
    OrdinaryKrigingConfig zero_range;
    zero_range.range = 0.0;
    expect_invalid_input([&] { KrigingForecaster::create({}, zero_range, "cpu"); },
                         "range must be positive and finite");
    expect_invalid_input([] { KrigingForecaster::create({}, small_nugget(), "cpu"); },
                         "kriging coordinates must not be empty");
    // Both b (NaN) and c (infinite) are bad, but only b is named, so the check stops at the first
    // bad coordinate.
    expect_invalid_input(
        [] { KrigingForecaster::create({{"a", {0, 0}}, {"b", {kNaN, 0}}, {"c", {INFINITY, 0}}}, small_nugget(), "cpu"); },
        "kriging coordinate for series b must be finite");
    // Fitting a frame that has a series with no coordinate fails and leaves the model unfitted.
    KrigingForecaster model = KrigingForecaster::create({{"A", {0.0, 0.0}}}, small_nugget(), "cpu");
    expect_invalid_input([&] { model.fit(last_values_frame()); }, "missing kriging coordinate for series B");
    EXPECT_FALSE(model.fitted().has_value());

    // The frame itself allows the NaN target at i == 1, but kriging refuses it at fit.
    std::vector<ForecastRow> rows = testing::daily_rows("A", 3, [](int i) { return i == 1 ? kNaN : 1.0; });
    ForecastFrameMetadata metadata;
    metadata.allow_missing_targets = true;
    const ForecastFrame missing = ForecastFrame::create(std::move(rows), ForecastFrequency::Daily, metadata);
    expect_invalid_input([&] { model.fit(missing); },
                         "kriging requires observed finite targets; drop missing target rows or use a model that "
                         "supports allow_missing_targets");
}

// With max_neighbors unset, metadata reports it as null. series_count counts the coordinate
// entries.
TEST(KrigingForecaster, MetadataDescribesTheSettings) {
    const KrigingForecaster model = KrigingForecaster::create({{"A", {0.0, 0.0}}, {"B", {1.0, 0.0}}}, small_nugget(), "cpu");
    const json::Value metadata = model.metadata();
    EXPECT_EQ(metadata.find("model")->as_string(), "kriging");
    EXPECT_EQ(metadata.find("target_policy")->as_string(), "leave_one_series_out");
    EXPECT_TRUE(metadata.find("max_neighbors")->is_null());
    EXPECT_EQ(metadata.find("variogram_model")->as_string(), "exponential");
    EXPECT_EQ(metadata.find("series_count")->as_unsigned(), 2u);
}

// Three series with a trend and a wobble, so every in-sample residual is non-zero.
ForecastFrame panel(bool with_regressor, bool hole = false) {
    // Targets follow 5 * series + 0.3 * i + sin(1.7 * i + series), so the series differ in level
    // and each wobbles.
    std::vector<ForecastRow> rows;
    const std::vector<std::string> ids{"a", "b", "c"};
    for (std::size_t series = 0; series < ids.size(); ++series) {
        for (int i = 0; i < 20; ++i) {
            Covariates covariates;
            // A row is unobserved on day 4 when hole is set, in every series. Series b is also
            // unobserved every third day. Unobserved rows get no temp covariate.
            const bool observed = !(hole && i == 4) && !(series == 1 && i % 3 == 0);
            if (with_regressor && observed) covariates["temp"] = 10.0 + series + 0.1 * i;
            rows.push_back(testing::row(ids[series], testing::day(i),
                                        5.0 * series + 0.3 * i + std::sin(1.7 * i + series), covariates));
        }
    }
    ForecastFrameMetadata metadata;
    // Rows without temp would otherwise break the frame, so missing covariates are allowed
    // whenever the regressor is in use.
    if (with_regressor) metadata.allow_missing_covariates = true;
    return ForecastFrame::create(std::move(rows), ForecastFrequency::Daily, metadata);
}

// Three sites at (0,0), (1,0) and (0,1.5) with range 2 and nugget 1e-6. Only the modes other than
// ResidualKriging get the temp regressor.
SpatialPiecewiseKrigingSettings settings(SpatialPiecewiseKrigingMode mode) {
    SpatialPiecewiseKrigingSettings settings;
    settings.piecewise_config = testing::bare_config();
    settings.kriging_config = OrdinaryKrigingConfig::from_range_nugget(2.0, 1e-6);
    settings.coordinates = {{"a", {0.0, 0.0}}, {"b", {1.0, 0.0}}, {"c", {0.0, 1.5}}};
    settings.mode = mode;
    if (mode != SpatialPiecewiseKrigingMode::ResidualKriging) settings.spatial_regressors = {"temp"};
    return settings;
}

// With shrinkage 0.5, the correction at step h is 0.5^(h-1) times the step-1 correction: 1, 0.5,
// 0.25.
TEST(SpatialPiecewise, ResidualCorrectionShrinksPerStep) {
    SpatialPiecewiseKrigingSettings spatial = settings(SpatialPiecewiseKrigingMode::ResidualKriging);
    spatial.residual_shrinkage = 0.5;
    spatial.piecewise_config.interval_levels = {0.8};
    SpatialPiecewiseKrigingForecaster model = SpatialPiecewiseKrigingForecaster::create(spatial, "cpu");
    model.fit(panel(false));
    const ForecastResult result = model.predict(3);
    ASSERT_EQ(result.details().size(), 9u);
    ASSERT_EQ(result.intervals().size(), 9u);
    // Each series' three horizons sit next to each other in the details, so index, index + 1 and
    // index + 2 are one series.
    for (std::size_t index = 0; index < 9; index += 3) {
        const ForecastPredictionDetail& first = result.details()[index];
        ASSERT_TRUE(first.spatial_correction.has_value());
        EXPECT_NE(*first.spatial_correction, 0.0);
        EXPECT_NEAR(*result.details()[index + 1].spatial_correction, 0.5 * *first.spatial_correction, 1e-12);
        EXPECT_NEAR(*result.details()[index + 2].spatial_correction, 0.25 * *first.spatial_correction, 1e-12);
        // Each target is kriged from the other two series, so two neighbors. The final mean is
        // exactly the base mean plus the correction.
        EXPECT_EQ(first.selected_neighbors.size(), 2u);
        EXPECT_EQ(first.metadata->find("neighbor_count")->as_unsigned(), 2u);
        EXPECT_EQ(first.metadata->find("mode")->as_string(), "residual_kriging");
        EXPECT_FALSE(first.metadata->find("neighbor_fallback")->as_bool());
        EXPECT_EQ(result.predictions()[index].mean, *first.base_mean + *first.spatial_correction);
        EXPECT_EQ(result.intervals()[index].model, "spatial_piecewise_kriging");
    }
    const json::Value metadata = model.metadata();
    // Fit metadata carries the piecewise cutoffs keyed by series id.
    EXPECT_TRUE(metadata.find("fit")->find("cutoffs")->find("a") != nullptr);
}

// Holding one of three series out leaves only 2 neighbors, so min_neighbors 3 fails at predict,
// not at fit.
TEST(SpatialPiecewise, NeighborFallbackOrFailure) {
    SpatialPiecewiseKrigingSettings spatial = settings(SpatialPiecewiseKrigingMode::ResidualKriging);
    spatial.kriging_config.min_neighbors = 3;
    SpatialPiecewiseKrigingForecaster strict = SpatialPiecewiseKrigingForecaster::create(spatial, "cpu");
    strict.fit(panel(false));
    expect_invalid_input([&] { strict.predict(2); }, "kriging found 2 neighbors, but min_neighbors is 3");
    // With fallback on, the same shortfall gives a zero correction, keeps a positive kriging
    // variance and sets the fallback flag.
    spatial.allow_neighbor_fallback = true;
    SpatialPiecewiseKrigingForecaster lenient = SpatialPiecewiseKrigingForecaster::create(spatial, "cpu");
    lenient.fit(panel(false));
    const ForecastResult result = lenient.predict(2);
    for (const ForecastPredictionDetail& detail : result.details()) {
        EXPECT_EQ(*detail.spatial_correction, 0.0);
        EXPECT_GT(*detail.kriging_variance, 0.0);
        EXPECT_TRUE(detail.metadata->find("neighbor_fallback")->as_bool());
    }
}

// One series fits its base model, but holding it out leaves nothing to krige from, so predict
// refuses.
TEST(SpatialPiecewise, OneSeriesFitsButCannotKrigeItsResidual) {
    SpatialPiecewiseKrigingForecaster model =
        SpatialPiecewiseKrigingForecaster::create(settings(SpatialPiecewiseKrigingMode::ResidualKriging), "cpu");
    model.fit(ForecastFrame::from_rows(testing::daily_rows("a", 10, [](int i) { return std::cos(i); }),
                                       ForecastFrequency::Daily));
    expect_invalid_input([&] { model.predict(2); },
                         "residual kriging requires at least two spatial series so each target can be held out");
}

// In KrigedRegressors mode, temp is filled on every training row, including series b's unobserved
// days.
TEST(SpatialPiecewise, KrigedRegressorsLeaveTheBaseForecast) {
    SpatialPiecewiseKrigingForecaster model =
        SpatialPiecewiseKrigingForecaster::create(settings(SpatialPiecewiseKrigingMode::KrigedRegressors), "cpu");
    model.fit(panel(true));
    // Every training row now carries the kriged regressor, marked known in the future.
    for (const ForecastRow& row : model.fitted()->training_frame.rows()) EXPECT_TRUE(row.covariates.contains("temp"));
    const ForecastResult result = model.predict(2);
    // The mean is the untouched base mean: there is no correction and no kriging variance, the
    // neighbor count is 0 and the magnitude is null.
    for (std::size_t index = 0; index < result.predictions().size(); ++index) {
        const ForecastPredictionDetail& detail = result.details()[index];
        EXPECT_EQ(result.predictions()[index].mean, *detail.base_mean);
        EXPECT_FALSE(detail.spatial_correction.has_value());
        EXPECT_FALSE(detail.kriging_variance.has_value());
        EXPECT_EQ(detail.metadata->find("neighbor_count")->as_unsigned(), 0u);
        EXPECT_TRUE(detail.metadata->find("correction_magnitude")->is_null());
    }

    // With the day-4 hole, no series observes temp on that day, and fit refuses with the message
    // naming temp.
    SpatialPiecewiseKrigingForecaster holed =
        SpatialPiecewiseKrigingForecaster::create(settings(SpatialPiecewiseKrigingMode::Hybrid), "cpu");
    expect_invalid_input([&] { holed.fit(panel(true, true)); }, "spatial regressor temp has no observed cutoff-safe values");
}

// Fields are broken one after another without being repaired, so each message shows which check
// runs first. The kriging config is checked before the coordinates, and the coordinates before
// residual_shrinkage.
TEST(SpatialPiecewise, ConstructionRefusalsInTheirOrder) {
    auto refused = [](SpatialPiecewiseKrigingSettings spatial, const std::string& message) {
        expect_invalid_input([&] { SpatialPiecewiseKrigingForecaster::create(spatial, "cpu"); }, message);
    };
    SpatialPiecewiseKrigingSettings spatial = settings(SpatialPiecewiseKrigingMode::ResidualKriging);
    spatial.residual_shrinkage = 1.5;
    refused(spatial, "residual_shrinkage must be finite and in [0, 1]");
    spatial.coordinates.clear();
    refused(spatial, "spatial piecewise kriging coordinates must not be empty");
    spatial.kriging_config.nugget = -1.0;
    refused(spatial, "nugget must be finite and non-negative");

    // Each block starts over from fresh settings, so only the field it breaks is wrong.
    spatial = settings(SpatialPiecewiseKrigingMode::ResidualKriging);
    spatial.coordinates[""] = {0.0, 0.0};
    refused(spatial, "spatial piecewise kriging series ids must not be empty");
    spatial = settings(SpatialPiecewiseKrigingMode::KrigedRegressors);
    spatial.spatial_regressors.clear();
    refused(spatial, "kriged_regressors and hybrid modes require at least one spatial_regressor");
    spatial.spatial_regressors = {"temp", "temp"};
    refused(spatial, "spatial_regressors must not contain duplicates");
    spatial.spatial_regressors = {""};
    refused(spatial, "spatial_regressors must not contain empty names");
    spatial.spatial_regressors = {"temp"};
    // A future value for a spatial regressor is refused as a leak, even though it is given for
    // only one series.
    spatial.piecewise_config.future_regressors_by_series["b"]["temp"] = {1.0};
    refused(spatial, "future spatial regressor temp would leak future observations");
}

}  // namespace
}  // namespace ferrolinde::core
