/*
 * Tests the half-even rounding helpers and the weighted overlay, which joins a point layer with a
 * zone layer into one JSON document. decimal_scale turns a count of places into a power of ten
 * that becomes infinite past 308, and round_to_places rounds ties to even at that scale. The
 * overlay tests build seeded layers, require the same document from pools of one and eight
 * workers, and check the text of payload parse errors. They also require each long geo_core call
 * to poll for a stop request and to throw base::Interrupted when asked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "geo_core/half_even_rounding.hpp"
#include "geo_core/weighted_overlay.hpp"
#include "geo_core/anchor_features.hpp"
#include "geo_core/splitters.hpp"
#include "geo_core_test_helpers.hpp"
#include "interrupt_probe.hpp"

namespace ferrolinde::geo_core {
namespace {

using testing::expect_geo_error;

// Scales up to 1e22 are exact powers of ten. Every listed count above 308, including ones past 32
// bits, gives infinity.
TEST(HalfEvenRounding, ScaleByRepeatedSquaring) {
    EXPECT_EQ(decimal_scale(0), 1.0);
    EXPECT_EQ(decimal_scale(6), 1e6);
    EXPECT_EQ(decimal_scale(22), 1e22);
    EXPECT_TRUE(std::isfinite(decimal_scale(308)));
    for (const std::uint64_t places : std::vector<std::uint64_t>{309, 400, 1ull << 31, (1ull << 32) + 5, UINT64_MAX}) {
        EXPECT_TRUE(std::isinf(decimal_scale(places))) << places;
    }
}

// One row of the table: value rounded to `places` decimals must equal expected, including the sign
// of zero. A NaN expected value accepts any NaN.
struct RoundingCase {
    double value;
    std::uint64_t places;
    double expected;
};

class HalfEvenCases : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(HalfEvenCases, RoundsAsDocumented) {
    const RoundingCase& c = GetParam();
    const double rounded = round_to_places(c.value, decimal_scale(c.places));
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(rounded));
    } else {
        EXPECT_EQ(rounded, c.expected);
        // Checked separately because -0.0 == 0.0 is true, so EXPECT_EQ alone would not catch a
        // lost sign.
        EXPECT_EQ(std::signbit(rounded), std::signbit(c.expected));
    }
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Cases, HalfEvenCases,
                         ::testing::Values(RoundingCase{0.5, 0, 0.0}, RoundingCase{1.5, 0, 2.0},
                                           RoundingCase{2.5, 0, 2.0}, RoundingCase{-2.5, 0, -2.0},
                                           RoundingCase{-0.0, 3, -0.0}, RoundingCase{-1e-9, 2, -0.0},
                                           RoundingCase{1.0000015, 6, 1.000002}, RoundingCase{2.675, 2, 2.68},
                                           RoundingCase{2.665, 2, 2.66}, RoundingCase{4746.855, 2, 4746.85},
                                           RoundingCase{kNan, 2, kNan}, RoundingCase{1.5, 309, kNan},
                                           RoundingCase{0.0, 309, kNan}));

// A layer of n points on a jittered grid inside 40 square zones, with two properties each.
struct Layers {
    std::string points;
    std::string zones;
};

// The fixed seed 9 makes every call produce the same layers, so two runs can differ only through
// the code under test. Ids repeat every 97 points, "a" is a whole number from 0 to 4, and "b" lies
// in [0, 1).
Layers layers(std::size_t n) {
    std::mt19937_64 generator(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string points = R"({"name":"stops","features":[)";
    for (std::size_t index = 0; index < n; ++index) {
        points += fmt::format(R"({}{{"id":"p{}","ferrometry":{{"type":"Point","coordinates":[{},{}]}},)"
                              R"("properties":{{"a":{},"b":{}}}}})",
                              index == 0 ? "" : ",", index % 97, unit(generator) * 0.4, unit(generator) * 0.1,
                              std::floor(unit(generator) * 5), unit(generator));
    }
    points += "]}";
    std::string zones = R"({"features":[)";
    // Forty strips of width 0.01 cover x from 0 to 0.4 and y from 0 to 0.1, the same box the
    // points are drawn in. Priority cycles through 1, 2 and 3.
    for (int zone = 0; zone < 40; ++zone) {
        const double x = zone * 0.01;
        zones += fmt::format(R"({}{{"id":"z{}","ferrometry":{{"type":"Polygon","coordinates":[[[{},0],[{},0],)"
                             R"([{},0.1],[{},0.1]]]}},"properties":{{"priority":{}}}}})",
                             zone == 0 ? "" : ",", zone, x, x + 0.01, x + 0.01, x, 1 + zone % 3);
    }
    zones += "]}";
    return {points, zones};
}

// Uses 5000 points, a gaussian kernel and debug output. The document must be byte-identical
// whether the pool has one worker or eight.
TEST(WeightedOverlay, SameDocumentForAnyThreadCount) {
    const Layers input = layers(5000);
    OverlayOptions options;
    options.origin = Point{0.2, 0.05};
    options.kernel = "gaussian";
    options.distance_alpha = 0.5;
    options.include_debug = true;
    const auto run = [&](std::size_t threads) {
        base::WorkerPool pool(threads);
        std::string document;
        pool.run([&] { document = weighted_overlay_text(input.points, input.zones, R"({"a":1,"b":2})", options); });
        return document;
    };
    const std::string one = run(1);
    EXPECT_EQ(run(8), one);
    // The scenario joins the point layer's name "stops" with "zones". When no name is given, as
    // below, it is "points_x_zones".
    EXPECT_NE(one.find(R"("scenario":"stops_x_zones")"), std::string::npos);
    // A rank of 5000 matches the number of points.
    EXPECT_NE(one.find(R"("rank":5000,)"), std::string::npos);
}

TEST(WeightedOverlay, PayloadAndSerializationTexts) {
    OverlayOptions options;
    // Each message names the payload that failed to parse, followed by the parser's own line and
    // column.
    expect_geo_error([&] { weighted_overlay_text("{", "{}", "{}", options); },
                     "invalid points payload: EOF while parsing an object at line 1 column 1");
    expect_geo_error([&] { weighted_overlay_text(R"({"features":[]})", "[1,]", "{}", options); },
                     "invalid zones payload: trailing comma at line 1 column 4");
    expect_geo_error([&] { weighted_overlay_text(R"({"features":[]})", R"({"features":[]})", "{} x", options); },
                     "invalid weights payload: trailing characters at line 1 column 4");
    // With both layers empty the document still carries the config block: half-even rounding to 6
    // places, the given weights, and schema version 1.
    EXPECT_EQ(weighted_overlay_text(R"({"features":[]})", R"({"features":[]})", "{}", options),
              R"({"config":{"algorithm":"weighted_overlay","rounding":{"mode":"half_even","places":6},)"
              R"("weights":{},"zone_priority_multiplier":true},"features":[],"scenario":"points_x_zones",)"
              R"("schema_version":1})");
}

// The overlay's zone search and adaptive bandwidths, the buffered split's filter and the anchor
// distance rows look for a stop request as they go; without one they complete.
TEST(GeoCoreInterrupts, LongCallsStopAtARequest) {
    const Layers input = layers(2000);
    OverlayOptions options;
    options.origin = Point{0.2, 0.05};
    options.kernel = "gaussian";
    options.distance_alpha = 0.5;
    std::vector<double> x(600);
    std::vector<double> y(600);
    for (std::size_t row = 0; row < x.size(); ++row) {
        x[row] = static_cast<double>(row % 30);
        // 600 points on a grid 30 wide and 20 rows high, with y raised by 0.001 per row index so
        // the rows are not perfectly level.
        y[row] = static_cast<double>(row / 30) + 0.001 * static_cast<double>(row);
    }
    const CoordinateMatrix coordinates = CoordinateMatrix::create(x, y);
    std::vector<Point> points(600);
    for (std::size_t row = 0; row < points.size(); ++row) points[row] = Point{x[row], y[row]};
    const std::vector<std::function<void()>> calls = {
        [&] { weighted_overlay_text(input.points, input.zones, R"({"a":1})", options); },
        [&] { buffered_spatial_cv(coordinates, 3, 2.0, testing::metadata(600), "b", "cpu"); },
        [&] { radial_anchor_distance_rows(points, points, "cpu"); },
    };
    // Each call runs twice. Under a probe built with 0 it must finish and record at least one
    // poll; under a probe built with 1 it must throw base::Interrupted.
    for (std::size_t index = 0; index < calls.size(); ++index) {
        {
            const ferrolinde::testing::InterruptProbe probe(0);
            calls[index]();
            EXPECT_GE(probe.polls(), 1u) << "call " << index;
        }
        const ferrolinde::testing::InterruptProbe probe(1);
        EXPECT_THROW(calls[index](), base::Interrupted) << "call " << index;
    }
}

}  // namespace
}  // namespace ferrolinde::geo_core
