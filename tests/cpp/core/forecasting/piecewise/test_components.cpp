/*
 * Checks decompose_piecewise_components, which splits one design row times its coefficients into
 * named parts: linear trend, seasonal blocks, events by name and by window offset, regressors, and
 * their totals. The tests lay out the columns for each config by hand and compare each part with
 * the products of the matching coefficient and row entries. Mismatched widths must be refused.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forecasting/piecewise/components.hpp"
#include "core/forecasting/piecewise/design.hpp"
#include "core/forecasting/piecewise/piecewise_fixtures.hpp"
#include "json/json.hpp"

namespace ferrolinde::core {
namespace {

using testing::bare_config;
using testing::day;

// Reads one numeric part by key; every key asked for here is expected to be present.
double member(const json::Value& object, std::string_view key) { return object.find(key)->as_float(); }

TEST(PiecewiseComponents, InterceptAndSlopeOnly) {
    const std::vector<double> coefficients{2.0, 0.5};
    const std::vector<double> row{1.0, 4.0};
    const json::Value parts = decompose_piecewise_components(coefficients, row, 0, bare_config());
    // trend_linear = 2 × 1 + 0.5 × 4 = 4.
    EXPECT_EQ(member(parts, "trend_linear"), 4.0);
    for (const char* key : {"changepoint_delta", "yearly", "weekly", "daily", "seasonal_total", "event_total",
                            "regressor_total", "non_trend_total"}) {
        EXPECT_EQ(member(parts, key), 0.0) << key;
        // Absent parts are pinned as negative zero, so producing +0.0 instead would fail this
        // check.
        EXPECT_TRUE(std::signbit(member(parts, key))) << key;
    }
    EXPECT_TRUE(parts.find("events")->as_object().empty());
    EXPECT_TRUE(parts.find("event_window_offsets")->as_object().empty());
    EXPECT_TRUE(parts.find("regressors")->as_object().empty());
}

TEST(PiecewiseComponents, OverlappingEventWindowsSumPerNameAndKeepOneEntryPerOffset) {
    PiecewiseLinearSeasonalConfig config = bare_config();
    config.weekly_fourier_order = 1;
    config.events = {{"holiday", day(10), -1, 0}, {"holiday", day(11), -1, 0}};
    config.extra_regressors = {"x"};
    // intercept, slope, weekly sin/cos, holiday[-1], [+0], [+1]... the windows give offsets −1 and 0 only.
    const std::vector<double> coefficients{1.0, 0.1, 2.0, 3.0, 0.5, 0.25, 4.0};
    const std::vector<double> row{1.0, 10.0, 0.5, 1.0, 1.0, 1.0, 2.0};
    const json::Value parts = decompose_piecewise_components(coefficients, row, 0, config);
    // Traces: trend 1 + 0.1 × 10 = 2; weekly 2 × 0.5 + 3 × 1 = 4; holiday 0.5 × 1 + 0.25 × 1 =
    // 0.75, summed over both offsets; regressor 4 × 2 = 8.
    EXPECT_EQ(member(parts, "trend_linear"), 2.0);
    EXPECT_EQ(member(parts, "weekly"), 4.0);
    EXPECT_EQ(member(*parts.find("events"), "holiday"), 0.75);
    EXPECT_EQ(member(*parts.find("event_window_offsets"), "holiday[-1]"), 0.5);
    EXPECT_EQ(member(*parts.find("event_window_offsets"), "holiday[+0]"), 0.25);
    EXPECT_EQ(member(*parts.find("regressors"), "x"), 8.0);
    EXPECT_EQ(member(parts, "non_trend_total"), 4.0 + 0.75 + 8.0);
    double predictor = 0.0;
    for (std::size_t i = 0; i < row.size(); ++i) predictor += coefficients[i] * row[i];
    // The parts must add back up: the full dot product is 14.75, and 14.75 minus the trend 2 is
    // the non-trend total of 12.75.
    EXPECT_NEAR(member(parts, "non_trend_total"), predictor - member(parts, "trend_linear"), 1e-12);
}

TEST(PiecewiseComponents, MismatchedWidthsAreRefused) {
    // One coefficient against a two-entry row is refused.
    testing::expect_invalid_input(
        [] { decompose_piecewise_components(std::vector<double>{1.0}, std::vector<double>{1.0, 2.0}, 0, bare_config()); },
        "piecewise seasonal component decomposition received mismatched feature dimensions");
}

}  // namespace
}  // namespace ferrolinde::core
