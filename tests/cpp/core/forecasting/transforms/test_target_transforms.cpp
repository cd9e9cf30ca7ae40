/*
 * Tests target transforms that let a forecaster fit on rescaled targets and map its output back: a
 * per-series standard scaler, and log1p. The free functions invert single prediction, interval and
 * detail records. They relabel each record with the wrapper's model name and move inner details
 * into metadata. The wrapper forecasters transform the frame, fit an inner forecaster and invert
 * each forecast. Wrappers can be stacked, with log1p over the scaler, and a failed fit leaves the
 * earlier fitted state and its forecasts in place.
 */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/lag_fixtures.hpp"
#include "core/forecasting/lag_forecaster.hpp"
#include "core/forecasting/local/naive_forecasters.hpp"
#include "core/forecasting/transforms/target_transform_forecasters.hpp"
#include "core/forecasting/transforms/target_transforms.hpp"

namespace ferrolinde::core {
namespace {

using testing::daily_frame;
using testing::daily_series;
using testing::detail;
using testing::expect_invalid_input;
using testing::interval;
using testing::metadata_keys;
using testing::prediction;
using testing::ts;

// Series a has mean 10 and scale 2, so a scaled value v maps back to 10 + 2v. Series b has no
// entry.
const LocalScaleStatsMap kStats{{"a", LocalScaleStats{10.0, 2.0}}};

TEST(TargetTransforms, ScaledInversesMapEveryRecordBackAndRelabelIt) {
    const ForecastPrediction inner = prediction("a", ts(2024, 1, 1), 1, "inner", -0.5);
    // -0.5 maps to 10 + 2 × -0.5 = 9. The horizon is kept, and the model becomes the wrapper's
    // name.
    const ForecastPrediction mapped = invert_scaled_prediction(kStats, "scaled_lag", inner);
    EXPECT_DOUBLE_EQ(mapped.mean, 9.0);
    EXPECT_EQ(mapped.model, "scaled_lag");
    EXPECT_EQ(mapped.horizon, 1u);

    // Bounds of -1 and 1 map to 8 and 12, and the level is unchanged.
    const ForecastIntervalPrediction bounds = invert_scaled_interval(kStats, "scaled_lag", interval(inner, 0.8, -1.0, 1.0));
    EXPECT_DOUBLE_EQ(bounds.lower, 8.0);
    EXPECT_DOUBLE_EQ(bounds.upper, 12.0);
    EXPECT_DOUBLE_EQ(bounds.level, 0.8);
    EXPECT_EQ(bounds.model, "scaled_lag");

    ForecastPredictionDetail one = detail(inner);
    one.base_mean = 0.5;
    one.spatial_correction = 0.25;
    one.kriging_variance = 0.04;
    one.selected_neighbors = {"b"};
    one.component_decomposition = json::Value(1.5);
    // The base mean is shifted and scaled (0.5 becomes 11). The spatial correction is only scaled,
    // with no shift (0.25 becomes 0.5). The variance is multiplied by the square of the scale
    // (0.04 becomes 0.16).
    const ForecastPredictionDetail scaled = invert_scaled_detail(kStats, "scaled_lag", one);
    EXPECT_DOUBLE_EQ(*scaled.base_mean, 11.0);
    EXPECT_DOUBLE_EQ(*scaled.spatial_correction, 0.5);
    EXPECT_DOUBLE_EQ(*scaled.kriging_variance, 0.16);
    EXPECT_EQ(scaled.selected_neighbors, std::vector<std::string>{"b"});
    // The inner model name and its metadata, null here, are kept under fixed keys. The component
    // value is wrapped with a note that it stays on the transformed scale.
    EXPECT_EQ(metadata_keys(*scaled.metadata),
              (std::vector<std::string>{"inner_metadata", "inner_model", "target_transform"}));
    EXPECT_EQ(scaled.metadata->as_object().at("inner_model").as_string(), "inner");
    EXPECT_TRUE(scaled.metadata->as_object().at("inner_metadata").is_null());
    const auto& component = scaled.component_decomposition->as_object();
    EXPECT_EQ(component.at("scale").as_string(), "inner_transformed_target");
    EXPECT_EQ(component.at("target_transform").as_string(), "local_standard_scaler");
    EXPECT_DOUBLE_EQ(component.at("value").as_float(), 1.5);

    ForecastPredictionDetail bare = detail(inner);
    // Absent optional fields stay absent instead of being filled in.
    const ForecastPredictionDetail still_bare = invert_scaled_detail(kStats, "scaled_lag", bare);
    EXPECT_FALSE(still_bare.base_mean || still_bare.spatial_correction || still_bare.kriging_variance ||
                 still_bare.component_decomposition);
}

TEST(TargetTransforms, ASeriesWithoutStatsFailsInEveryScaledInverse) {
    const ForecastPrediction other = prediction("b", ts(2024, 1, 1), 1, "inner", 1.0);
    const std::string message = "missing local scale stats for series b";
    // All three inverses report the same lookup failure.
    expect_invalid_input([&] { invert_scaled_prediction(kStats, "w", other); }, message);
    expect_invalid_input([&] { invert_scaled_interval(kStats, "w", interval(other, 0.8, 0.0, 1.0)); }, message);
    expect_invalid_input([&] { invert_scaled_detail(kStats, "w", detail(other)); }, message);
}

TEST(TargetTransforms, Log1pInversesUseExpm1AndClampAtZero) {
    const ForecastPrediction inner = prediction("a", ts(2024, 1, 1), 2, "inner", -0.5);
    // expm1(-0.5) is negative and NaN has no value, so both come back as 0.
    EXPECT_EQ(invert_log1p_prediction("log1p_scaled_lag", inner).mean, 0.0);
    EXPECT_EQ(invert_log1p_prediction("log1p_scaled_lag", prediction("a", ts(2024, 1, 1), 2, "inner", NAN)).mean, 0.0);
    EXPECT_DOUBLE_EQ(invert_log1p_prediction("w", prediction("a", ts(2024, 1, 1), 2, "inner", std::log1p(3.5))).mean, 3.5);

    // Both bounds are floored at 0 like the point forecast (expm1(-0.5) alone would be -0.3935).
    const ForecastIntervalPrediction bounds = invert_log1p_interval("w", interval(inner, 0.9, -0.5, std::log(3.0)));
    EXPECT_EQ(bounds.lower, 0.0);
    EXPECT_DOUBLE_EQ(bounds.upper, 2.0);
    EXPECT_EQ(bounds.model, "w");

    ForecastPredictionDetail one = detail(inner);
    one.base_mean = std::log(3.0);
    one.spatial_correction = std::log(2.0);
    one.kriging_variance = 0.25;
    one.metadata = json::Value("m");
    // The base mean inverts to expm1(log 3) = 2. The correction is inverted as expm1(base +
    // correction) minus the inverted base, so expm1(log 6) - 2 = 3. Kriging variance has no
    // inverse here, so it moves into metadata as inner_kriging_variance.
    const ForecastPredictionDetail mapped = invert_log1p_detail("w", one);
    EXPECT_NEAR(*mapped.base_mean, 2.0, 1e-12);
    EXPECT_NEAR(*mapped.spatial_correction, 3.0, 1e-12);
    EXPECT_FALSE(mapped.kriging_variance.has_value());
    const auto& metadata = mapped.metadata->as_object();
    EXPECT_EQ(metadata_keys(*mapped.metadata),
              (std::vector<std::string>{"inner_kriging_variance", "inner_metadata", "inner_model", "target_transform"}));
    EXPECT_DOUBLE_EQ(metadata.at("inner_kriging_variance").as_float(), 0.25);
    EXPECT_EQ(metadata.at("inner_metadata").as_string(), "m");
    EXPECT_EQ(metadata.at("target_transform").as_string(), "log1p");

    ForecastPredictionDetail orphan = detail(inner);
    orphan.spatial_correction = 0.1;
    // Without a base mean the correction cannot be inverted, and the message names the series and
    // the stamp.
    expect_invalid_input([&] { invert_log1p_detail("w", orphan); },
                         "cannot invert log1p spatial correction without base_mean for series a at 2024-01-01 00:00:00");
    const ForecastPredictionDetail empty = invert_log1p_detail("w", detail(inner));
    EXPECT_FALSE(empty.base_mean || empty.spatial_correction);
    // With no variance to carry, the metadata key is still written, as null.
    EXPECT_TRUE(empty.metadata->as_object().at("inner_kriging_variance").is_null());
}

TEST(TargetTransforms, Log1pForwardRoundTripsAndRefusesNegativeTargets) {
    const std::vector<ForecastRow> rows{testing::row("a", ts(2024, 1, 1), -0.0), testing::row("a", ts(2024, 1, 2), 7.25),
                                        testing::row("a", ts(2024, 1, 3), 1e-300)};
    const std::vector<ForecastRow> forward = log1p_transform_rows(rows);
    // Negative zero stays negative zero after the transform. A value as small as 1e-300 still
    // round-trips through log1p and expm1.
    EXPECT_EQ(forward[0].target, 0.0);
    EXPECT_TRUE(std::signbit(forward[0].target));
    for (std::size_t index = 0; index < rows.size(); ++index) {
        EXPECT_DOUBLE_EQ(std::expm1(forward[index].target), rows[index].target);
    }
    // Even a tiny negative target is refused.
    expect_invalid_input([] { log1p_transform_rows(std::vector<ForecastRow>{testing::row("a", ts(2024, 1, 1), -1e-9)}); },
                         "log1p target transform requires nonnegative targets");
}

TEST(TargetTransforms, KeySetSeparatesModelsAndCollapsesDuplicates) {
    const std::vector<ForecastPrediction> rows{prediction("a", ts(2024, 1, 1), 1, "x", 1.0),
                                               prediction("a", ts(2024, 1, 1), 1, "w", 1.0),
                                               prediction("a", ts(2024, 1, 1), 1, "x", 2.0)};
    // The model is part of the key, so the two x rows collapse into one and w sorts first.
    const auto keys = prediction_key_set(rows);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.begin()->model, "w");
}

ForecastFrame two_series_frame() {
    // Series a holds 0, 2, ..., 10 over six days, and series b holds 5 on four days.
    return daily_frame({daily_series("a", 6, [](std::size_t i) { return 2.0 * static_cast<double>(i); }),
                        daily_series("b", 4, [](std::size_t) { return 5.0; })});
}

TEST(TargetTransformForecasters, ScalerFitsOnStandardisedTargetsAndMapsForecastsBack) {
    LocalStandardScalerForecaster scaler(std::make_unique<NaiveForecaster>(), "scaled_lag", 1e-6);
    // Before any fit, the metadata reports zero series.
    EXPECT_EQ(scaler.metadata().as_object().at("target_transform").as_object().at("series_count").as_unsigned(), 0u);
    scaler.fit(two_series_frame());
    // a: 0, 2, ..., 10: mean 5, population std sqrt(70 / 6); b constant: scale min_scale.
    EXPECT_DOUBLE_EQ(scaler.stats().at("a").mean, 5.0);
    EXPECT_DOUBLE_EQ(scaler.stats().at("a").scale, std::sqrt(70.0 / 6.0));
    EXPECT_EQ(scaler.stats().at("b").scale, 1e-6);
    // The naive inner model repeats the last scaled value, which maps back to 10 for a and 5 for
    // b. Two series times two steps give four records.
    const ForecastResult result = scaler.predict(2);
    ASSERT_EQ(result.predictions().size(), 4u);
    for (const ForecastPrediction& one : result.predictions()) {
        EXPECT_EQ(one.model, "scaled_lag");
        EXPECT_NEAR(one.mean, one.series_id == "a" ? 10.0 : 5.0, 1e-12);
    }
    const json::Value metadata = scaler.metadata();
    EXPECT_EQ(metadata_keys(metadata), (std::vector<std::string>{"inner", "model", "target_transform"}));
    EXPECT_EQ(metadata_keys(metadata.as_object().at("target_transform")),
              (std::vector<std::string>{"min_scale", "series_count", "stats", "transform"}));
}

TEST(TargetTransformForecasters, AFailedInnerFitLeavesTheScalerAsItWas) {
    LocalStandardScalerForecaster scaler(std::make_unique<SeasonalNaiveForecaster>(SeasonalNaiveForecaster::create(3)),
                                         "scaled_lag", 1e-6);
    scaler.fit(two_series_frame());
    const LocalScaleStatsMap before = scaler.stats();
    const ForecastResult forecast = scaler.predict(3);
    const ForecastFrame short_frame = daily_frame({daily_series("c", 2, [](std::size_t i) { return 1.0 + i; })});
    // The season-3 inner model rejects a two-row series. After that, the scaler's stats and its
    // forecasts must still match the earlier fit.
    EXPECT_THROW(scaler.fit(short_frame), CoreError);
    EXPECT_EQ(scaler.stats(), before);
    EXPECT_EQ(scaler.predict(3), forecast);
}

TEST(TargetTransformForecasters, Log1pWrapperChainsOverTheScalerAndNeverForecastsBelowZero) {
    auto scaler = std::make_unique<LocalStandardScalerForecaster>(std::make_unique<NaiveForecaster>(),
                                                                  "log1p_scaled_lag_transformed", 1e-6);
    Log1pTargetForecaster wrapper(std::move(scaler), "log1p_scaled_lag");
    // Series a ends at 0, so the chain yields log1p(0) = 0, scaled and then unscaled. The
    // tolerance covers rounding in that round trip.
    const ForecastFrame frame = daily_frame({daily_series("a", 5, [](std::size_t i) { return i == 4 ? 0.0 : 3.0 * i; })});
    wrapper.fit(frame);
    const ForecastResult result = wrapper.predict(2);
    for (const ForecastPrediction& one : result.predictions()) {
        EXPECT_EQ(one.model, "log1p_scaled_lag");
        EXPECT_GE(one.mean, 0.0);
        EXPECT_NEAR(one.mean, 0.0, 1e-12);
    }
    const json::Value metadata = wrapper.metadata();
    EXPECT_EQ(metadata.as_object().at("inner").as_object().at("model").as_string(), "log1p_scaled_lag_transformed");
    EXPECT_EQ(metadata.as_object().at("target_transform").as_object().at("inverse").as_string(),
              "expm1_clamped_nonnegative");

    const ForecastFrame negative = daily_frame({daily_series("a", 3, [](std::size_t i) { return i == 1 ? -1.0 : 1.0; })});
    // A negative target fails the forward transform, and the earlier fit still gives the same
    // forecasts.
    expect_invalid_input([&] { wrapper.fit(negative); }, "log1p target transform requires nonnegative targets");
    EXPECT_EQ(wrapper.predict(2), result);
}

TEST(TargetTransformForecasters, MissingTargetsAreRefusedWithTheWrapperName) {
    ForecastFrameMetadata metadata;
    metadata.allow_missing_targets = true;
    // The frame allows a missing target, but the scaler still refuses it and names itself by its
    // model label in the message.
    const ForecastFrame frame =
        daily_frame({daily_series("a", 3, [](std::size_t i) { return i == 1 ? NAN : 1.0; })}, metadata);
    LocalStandardScalerForecaster scaler(std::make_unique<NaiveForecaster>(), "scaled_delta_lag", 1e-6);
    expect_invalid_input([&] { scaler.fit(frame); },
                         "scaled_delta_lag requires observed finite targets; drop missing target rows or use a model "
                         "that supports allow_missing_targets");
}

}  // namespace
}  // namespace ferrolinde::core
