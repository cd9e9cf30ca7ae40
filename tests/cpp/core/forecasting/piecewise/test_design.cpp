/*
 * Checks how one design row is laid out and filled. The row starts with intercept and slope, then
 * has one ramp per changepoint, then Fourier sine and cosine pairs, custom seasonalities, event
 * window columns and extra regressors. The design_row helper builds a PiecewiseDesignLayout and a
 * context, then fills a prefilled row, so each test reads values by column index. Further tests
 * cover multiplicative scaling, merging of repeated event windows, conditional seasonalities,
 * regressor standardisation, future covariate lookup, growth bounds and the refusal of oversized
 * designs.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/piecewise/design.hpp"
#include "core/forecasting/piecewise/piecewise_fixtures.hpp"

namespace ferrolinde::core {
namespace {

using testing::bare_config;
using testing::day;
using testing::expect_invalid_input;

// Prefills every slot with 99.0 so that any column the fill leaves unwritten shows up as a
// mismatch. The layout is sized from the configuration and the changepoint count. The context
// carries the covariates, the multiplicative scale, optional regressor stats and the row's
// timestamp, with its other fields fixed.
std::vector<double> design_row(const PiecewiseLinearSeasonalConfig& config, std::vector<double> changepoints, double t,
                               const Covariates& covariates = {}, ForecastTimestamp timestamp = day(0),
                               double scale = 1.0, const PiecewiseRegressorStatsMap* stats = nullptr) {
    const PiecewiseDesignLayout layout(config, changepoints.size());
    std::vector<double> row(layout.feature_count(), 99.0);
    const PiecewiseDesignContext context{config, changepoints, false,     0,    std::nullopt,
                                         &covariates, scale,   stats, timestamp};
    fill_piecewise_design_row(row, layout, context, t);
    return row;
}

TEST(PiecewiseDesign, BareConfigurationHasInterceptAndSlope) {
    const PiecewiseLinearSeasonalConfig config = bare_config();
    EXPECT_EQ(piecewise_feature_count(config, 0), 2u);
    // With no changepoints or components the row is just [1, t], so t = 4.5 gives {1.0, 4.5}.
    EXPECT_EQ(design_row(config, {}, 4.5), (std::vector<double>{1.0, 4.5}));
}

TEST(PiecewiseDesign, FlatGrowthKeepsZeroSlopeAndRampColumns) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.growth = PiecewiseLinearGrowth::Flat;
    // Flat growth keeps the slope and ramp columns but writes zeros, so two changepoints still
    // give four columns.
    EXPECT_EQ(design_row(config, {1.0, 3.0}, 5.0), (std::vector<double>{1.0, 0.0, 0.0, 0.0}));
    config.growth = PiecewiseLinearGrowth::Linear;
    // Each ramp is max(0, t − c): at t = 5, changepoints 1, 3 and 7 give 4, 2 and 0.
    EXPECT_EQ(design_row(config, {1.0, 3.0, 7.0}, 5.0), (std::vector<double>{1.0, 5.0, 4.0, 2.0, 0.0}));
}

TEST(PiecewiseDesign, FourierBlocksAreSineThenCosineByHarmonic) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.yearly_fourier_order = 2;
    config.weekly_fourier_order = 1;
    config.daily_fourier_order = 1;
    const double t = 10.25;
    const std::vector<double> row = design_row(config, {}, t);
    // Two trend columns plus sine and cosine per harmonic: yearly order 2 gives 4 columns and
    // weekly and daily give 2 each, 10 in all.
    ASSERT_EQ(row.size(), 2u + 8u);
    // The periods are 365.25, 7 and 1 days. Harmonic h multiplies the angle by h, and each
    // harmonic's sine comes before its cosine.
    const double year = 2.0 * std::numbers::pi * t / 365.25;
    EXPECT_DOUBLE_EQ(row[2], std::sin(year));
    EXPECT_DOUBLE_EQ(row[3], std::cos(year));
    EXPECT_DOUBLE_EQ(row[4], std::sin(2.0 * year));
    EXPECT_DOUBLE_EQ(row[5], std::cos(2.0 * year));
    EXPECT_DOUBLE_EQ(row[6], std::sin(2.0 * std::numbers::pi * t / 7.0));
    EXPECT_DOUBLE_EQ(row[8], std::sin(2.0 * std::numbers::pi * t));
    EXPECT_DOUBLE_EQ(row[9], std::cos(2.0 * std::numbers::pi * t));
}

TEST(PiecewiseDesign, MultiplicativeScaleFollowsEachComponentsMode) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.component_mode = PiecewiseLinearComponentMode::Multiplicative;
    config.weekly_fourier_order = 1;
    config.custom_seasonalities = {{"additive", 30.0, 1, PiecewiseLinearComponentMode::Additive, std::nullopt, std::nullopt}};
    config.events = {{"promo", day(0), 0, 0}};
    config.event_mode = PiecewiseLinearComponentMode::Additive;
    config.extra_regressors = {"x", "y"};
    config.regressor_modes = {{"y", PiecewiseLinearComponentMode::Additive}};
    const double t = 3.0;
    // Columns 2–3 are weekly, 4–5 the custom seasonality, 6 the event, 7 x and 8 y. Scale 4.0
    // multiplies only columns whose mode resolves to multiplicative.
    const std::vector<double> row = design_row(config, {}, t, {{"x", 2.0}, {"y", 5.0}}, day(0), 4.0);
    EXPECT_DOUBLE_EQ(row[2], 4.0 * std::sin(2.0 * std::numbers::pi * t / 7.0));
    // The seasonality's own Additive mode overrides component_mode, so it stays unscaled.
    EXPECT_DOUBLE_EQ(row[4], std::sin(2.0 * std::numbers::pi * t / 30.0));
    EXPECT_EQ(row[6], 1.0);       // the event, additive
    EXPECT_EQ(row[7], 8.0);       // x follows component_mode
    EXPECT_EQ(row[8], 5.0);       // y additive by its own mode
}

TEST(PiecewiseDesign, RepeatedEventsShareColumnsOfTheirWindows) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.events = {{"holiday", day(10), -1, 1}, {"holiday", day(20), 0, 2}, {"Holiday", day(0), 0, 0}};
    // Columns are sorted by name, then by offset, and an offset shared by two occurrences of one
    // name appears once: windows −1..1 and 0..2 merge to −1, 0, 1, 2.
    const std::vector<EventWindowOffset> columns = piecewise_event_columns(config.events);
    // Upper case sorts first in byte order.
    EXPECT_EQ(columns, (std::vector<EventWindowOffset>{{"Holiday", 0}, {"holiday", -1}, {"holiday", 0}, {"holiday", 1},
                                                       {"holiday", 2}}));
    EXPECT_EQ(piecewise_feature_count(config, 0), 7u);
    // One day after the first occurrence: offset +1; two days after the second: offset +2.
    EXPECT_EQ(design_row(config, {}, 11.0, {}, day(11)), (std::vector<double>{1.0, 11.0, 0.0, 0.0, 0.0, 1.0, 0.0}));
    // Column 5 is ("holiday", 1) and column 6 is ("holiday", 2); day 22 is two days after the
    // day-20 occurrence.
    EXPECT_EQ(design_row(config, {}, 22.0, {}, day(22)), (std::vector<double>{1.0, 22.0, 0.0, 0.0, 0.0, 0.0, 1.0}));
    // Two days after the first occurrence lies outside its own window.
    EXPECT_EQ(design_row(config, {}, 12.0, {}, day(12)), (std::vector<double>{1.0, 12.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    // Times of day do not matter, only calendar dates.
    const ForecastTimestamp late = *day(10).checked_add(TimeDelta::from_seconds(23 * 3600));
    // 23 hours past day 10 is still offset 0, so column 4, ("holiday", 0), is set.
    EXPECT_EQ(design_row(config, {}, 10.9, {}, late)[4], 1.0);
}

TEST(PiecewiseDesign, MergedEventColumnsEqualTheSortedDistinctExpansion) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offset(-6, 6);
    std::uniform_int_distribution<int> name(0, 3);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<PiecewiseLinearEvent> events;
        for (int index = 0; index < 6; ++index) {
            const int a = offset(random);
            const int b = offset(random);
            // Four possible names and window ends in −6..6 make repeated names and overlapping
            // windows common.
            events.push_back({std::string(1, static_cast<char>('a' + name(random))), day(0), a, b});
        }
        // The reference expands every window, sorts by name and offset and drops duplicates; both
        // the merged list and its count must match it.
        std::vector<EventWindowOffset> expanded = collect_event_window_offsets(events);
        std::sort(expanded.begin(), expanded.end(), [](const auto& x, const auto& y) {
            return std::tie(x.name, x.offset) < std::tie(y.name, y.offset);
        });
        expanded.erase(std::unique(expanded.begin(), expanded.end()), expanded.end());
        EXPECT_EQ(piecewise_event_columns(events), expanded);
        EXPECT_EQ(piecewise_event_column_count(events), expanded.size());
    }
}

TEST(PiecewiseDesign, ConditionalSeasonalityCountsOnlyWhereItsCovariateIsPositive) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.custom_seasonalities = {{"on", 10.0, 1, std::nullopt, std::string("active"), std::nullopt}};
    // A positive condition value leaves the sine at t = 2 nonzero; a zero or negative value zeroes
    // the seasonality's columns.
    EXPECT_NE(design_row(config, {}, 2.0, {{"active", 1.0}})[2], 0.0);
    EXPECT_EQ(design_row(config, {}, 2.0, {{"active", 0.0}})[2], 0.0);
    EXPECT_EQ(design_row(config, {}, 2.0, {{"active", -1.0}})[3], 0.0);
    // A missing condition covariate is an error, not a zero.
    expect_invalid_input([&] { design_row(config, {}, 2.0, {}); },
                         "piecewise seasonal seasonality condition active missing from training covariates");
}

TEST(PiecewiseDesign, RegressorsAreStandardisedOnlyWhenTheirStatsSaySo) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.extra_regressors = {"x", "y"};
    const PiecewiseRegressorStatsMap stats{{"x", {10.0, 4.0, true}}, {"y", {10.0, 4.0, false}}};
    // The stats for x ask for standardising, giving (18 − 10) / 4 = 2; y has the same stats with
    // the flag off and keeps its raw 18.
    const std::vector<double> row = design_row(config, {}, 0.0, {{"x", 18.0}, {"y", 18.0}}, day(0), 1.0, &stats);
    EXPECT_EQ(row[2], 2.0);
    EXPECT_EQ(row[3], 18.0);
    // Even without stats, a NaN regressor is refused, with its name in the message.
    expect_invalid_input([&] { design_row(config, {}, 0.0, {{"x", 1.0}, {"y", std::nan("")}}); },
                         "piecewise seasonal extra regressor y training values must be finite");
}

TEST(PiecewiseDesign, FutureCovariatesComeFromTheSeriesTableFirst) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.future_regressors = {{"x", {1.0, 2.0}}, {"y", {7.0, 8.0, 9.0}}};
    config.future_regressors_by_series = {{"s", {{"x", {10.0, 20.0, 30.0}}}}};
    auto lookup = [&](std::string_view name, std::optional<std::string_view> series, std::uint64_t step) {
        return lookup_piecewise_covariate(name, kExtraRegressorLabel, series, nullptr, true, step, config);
    };
    // Steps are one-based: series s has its own x table, so step 3 reads its third value, 30.0.
    EXPECT_EQ(lookup("x", "s", 3), 30.0);
    EXPECT_EQ(lookup("y", "s", 3), 9.0);  // missing from the series' table: the shared one
    // An unknown series falls back to the shared table, where x has only two values, so step 2
    // gives 2.0 and step 3 fails.
    EXPECT_EQ(lookup("x", "other", 2), 2.0);
    expect_invalid_input([&] { lookup("x", "other", 3); }, "piecewise seasonal future extra regressor x has fewer than 3 values");
    expect_invalid_input([&] { lookup("z", "s", 1); }, "piecewise seasonal future extra regressor z is missing");
    expect_invalid_input(
        [&] { lookup_piecewise_covariate("x", kExtraRegressorLabel, std::nullopt, nullptr, false, 1, config); },
        "piecewise seasonal prediction requires a future regressor horizon step");
}

TEST(PiecewiseDesign, GrowthBoundsComeFromRegressorsOrSettings) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.floor = std::nan("");
    // Bounds taken from the settings are checked here too: first a NaN floor is refused, then a
    // cap equal to the floor.
    expect_invalid_input([&] { resolve_growth_bounds(std::nullopt, nullptr, true, 1, config); },
                         "piecewise seasonal floor must be finite");
    config.floor = 1.0;
    config.cap = 1.0;
    expect_invalid_input([&] { resolve_growth_bounds(std::nullopt, nullptr, true, 1, config); },
                         "piecewise seasonal cap must be finite and greater than floor");
    config.cap_regressor = "c";
    config.floor_regressor = "f";
    const Covariates covariates{{"c", 9.0}, {"f", 2.0}};
    // Named cap and floor regressors take precedence over the settings, whose equal cap and floor
    // would fail, giving 9 and 2.
    const GrowthBounds bounds = resolve_growth_bounds(std::nullopt, &covariates, false, 0, config);
    EXPECT_EQ(bounds.cap, 9.0);
    EXPECT_EQ(bounds.floor, 2.0);
    const Covariates missing{{"c", 9.0}};
    expect_invalid_input([&] { resolve_growth_bounds(std::nullopt, &missing, false, 0, config); },
                         "piecewise seasonal floor_regressor f missing from training covariates");
}

TEST(PiecewiseDesign, OversizedDesignsAreRefusedBeforeAllocation) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    // max − 1 changepoints plus the two trend columns exceed uint64, so the count is refused
    // instead of returned.
    expect_invalid_input([&] { piecewise_feature_count(config, std::numeric_limits<std::uint64_t>::max() - 1); },
                         "piecewise seasonal configuration is too large");
    config.events = {{"x", day(0), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}};
    expect_invalid_input([&] { piecewise_event_columns(config.events); }, "piecewise seasonal configuration is too large");
    // The full int32 window spans 2^32 offsets: counting them fits in 64 bits, but building the
    // column list throws.
    EXPECT_EQ(piecewise_event_column_count(config.events), std::uint64_t{1} << 32);
}

}  // namespace
}  // namespace ferrolinde::core
