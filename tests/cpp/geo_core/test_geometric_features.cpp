/*
 * Tests great-circle distance against closed forms and a geodesic value on a sphere of radius 6371
 * km, including rounding near antipodes. The feature-row functions (route, bearing, local frame,
 * RBF and radial anchor) are checked for bit-identical output for any thread count, for agreement
 * with their single-row forms, for the order in which input checks report errors, and for refusing
 * results that overflow to non-finite values. Lane coordinate rows must hold exactly four values
 * each.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "base/parallel.hpp"
#include "geo_core/anchor_features.hpp"
#include "geo_core/haversine.hpp"
#include "geo_core/lane_coordinates.hpp"
#include "geo_core/local_frame_features.hpp"
#include "geo_core/route_features.hpp"
#include "geo_core_test_helpers.hpp"

namespace ferrolinde::geo_core {
namespace {

using testing::expect_geo_error;

struct HaversineCase {
    Point from;  // (lat, lng)
    Point to;
    // `tolerance` is the absolute error, in metres, allowed by EXPECT_NEAR.
    double meters;
    double tolerance;
};

class Haversine : public ::testing::TestWithParam<HaversineCase> {};

TEST_P(Haversine, ClosedFormsAndPyprojValues) {
    const HaversineCase& c = GetParam();
    EXPECT_NEAR(haversine_meters(c.from[0], c.from[1], c.to[0], c.to[1]), c.meters, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Haversine,
    ::testing::Values(HaversineCase{{12.0, 34.0}, {12.0, 34.0}, 0.0, 0.0},
                      HaversineCase{{0.0, 0.0}, {0.0, 180.0}, 12742000.0 * std::numbers::pi / 2, 1e-6},
                      HaversineCase{{90.0, 0.0}, {-90.0, 0.0}, 12742000.0 * std::numbers::pi / 2, 1e-6},
                      // pyproj.Geod(a=6371000, b=6371000).inv(13.4, 52.5, 2.35, 48.86)
                      HaversineCase{{52.5, 13.4}, {48.86, 2.35}, 876214.714306271, 1e-6}));

TEST(HaversineClamp, RoundingNeverLeavesTheDomain) {
    // Antipodes whose h rounds above 1 still give half the circumference, and NaN passes through.
    for (const double lng : {180.0, -180.0, 179.99999999999997}) {
        // -0.0 and a longitude one step below 180 test points at or next to the antipode, where
        // rounding can push the haversine term above 1.
        const double meters = haversine_meters(0.0, 0.0, -0.0, lng);
        EXPECT_TRUE(std::isfinite(meters));
        EXPECT_LE(meters, 12742000.0 * std::numbers::pi / 2 + 1e-6);
    }
    // A NaN input still gives NaN; the clamp does not turn it into a number.
    EXPECT_TRUE(std::isnan(haversine_meters(std::nan(""), 0.0, 0.0, 0.0)));
}

std::vector<Point> random_points(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    // A standard deviation of 50 yields values beyond ±90, which these tests accept; the seed
    // makes each call repeat the same points.
    std::normal_distribution<double> value(0.0, 50.0);
    std::vector<Point> points(n);
    for (Point& point : points) point = {value(generator), value(generator)};
    return points;
}

TEST(GeometricFeatureRows, SameRowsForAnyThreadCount) {
    const auto origins = random_points(30000, 1);
    auto destinations = random_points(30000, 2);
    // Origin and destination 5 coincide, so route row 5 has no value, checked below.
    destinations[5] = origins[5];
    const auto anchors = random_points(50, 3);
    struct Result {
        std::vector<std::optional<RouteFeatureVector>> routes;
        std::vector<std::optional<Point>> bearings;
        std::vector<Point> frames;
        std::vector<std::vector<double>> rbf;
    };
    const auto run = [&](std::size_t threads) {
        base::WorkerPool pool(threads);
        Result result;
        pool.run([&] {
            result.routes = route_feature_rows(origins, destinations, "cpu");
            result.bearings = initial_bearing_unit_vector_rows_latlng(origins, destinations, std::nullopt);
            result.frames = local_frame_feature_rows(origins, {1.0, 2.0}, {3.0, -1.0}, "cpu");
            // The RBF rows use only the first 2000 origins against 50 anchors, with length scale
            // 20.
            result.rbf = rbf_anchor_feature_rows(std::span(origins).first(2000), anchors, "cpu", 20.0);
        });
        return result;
    };
    const Result one = run(1);
    const Result eight = run(8);
    ASSERT_EQ(one.routes.size(), eight.routes.size());
    for (std::size_t row = 0; row < one.routes.size(); ++row) {
        ASSERT_EQ(one.routes[row].has_value(), eight.routes[row].has_value());
        // Routes are compared field by field and exactly, so any change in summation order across
        // threads would fail.
        if (one.routes[row]) {
            EXPECT_EQ(one.routes[row]->midpoint, eight.routes[row]->midpoint);
            EXPECT_EQ(one.routes[row]->distance, eight.routes[row]->distance);
            EXPECT_EQ(one.routes[row]->direction, eight.routes[row]->direction);
        }
    }
    EXPECT_FALSE(one.routes[5].has_value());
    EXPECT_EQ(one.bearings, eight.bearings);
    EXPECT_EQ(one.frames, eight.frames);
    EXPECT_EQ(one.rbf, eight.rbf);
}

TEST(GeometricFeatureRows, RowsFormsAgreeWithSingleForms) {
    const auto origins = random_points(100, 4);
    const auto destinations = random_points(100, 5);
    const auto routes = route_feature_rows(origins, destinations, std::nullopt);
    const auto frames = local_frame_feature_rows(origins, {1.0, 2.0}, {0.0, 2.0}, std::nullopt);
    for (std::size_t row = 0; row < origins.size(); ++row) {
        // The rows forms with no backend named must equal the single-row forms exactly.
        EXPECT_EQ(routes[row]->direction, route_feature_vector(origins[row], destinations[row])->direction);
        EXPECT_EQ(frames[row], *local_frame_features(origins[row], {1.0, 2.0}, {0.0, 2.0}));
    }
}

TEST(GeometricFeatureRows, RefusalOrder) {
    const std::vector<Point> one = {{0.0, 0.0}};
    const std::vector<Point> nan = {{std::nan(""), 0.0}};
    // Empty destinations with NaN origins and an unknown backend: the row-count check is reported
    // first.
    expect_geo_error([&] { route_feature_rows(nan, {}, "nope"); },
                     "origins and destinations must have the same number of rows");
    expect_geo_error([&] { route_feature_rows(nan, one, "nope"); }, "origins and destinations must be finite");
    // A zero axis is refused before the NaN point is looked at, and both checks come before the
    // backend.
    expect_geo_error([&] { local_frame_feature_rows(nan, {0.0, 0.0}, {0.0, 0.0}, "nope"); },
                     "axis must have finite nonzero length");
    expect_geo_error([&] { local_frame_feature_rows(nan, {0.0, 0.0}, {1.0, 0.0}, "nope"); },
                     "points, origin, and axis must be finite");
    // -0.0 is not positive, so it is refused even with empty inputs.
    expect_geo_error([&] { rbf_anchor_feature_rows({}, {}, "nope", -0.0); }, "length_scale must be finite and positive");
    expect_geo_error([&] { radial_anchor_distance_rows(one, nan, "nope"); }, "points and anchors must be finite");
    try {
        // With valid inputs, the backend check is reached; only the start of the message is
        // compared.
        radial_anchor_distance_rows(one, one, "metal");
        ADD_FAILURE();
    } catch (const GeoCoreError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("requested compute backend metal is not available in this build", 0),
                  0u);
    }
}

// Finite coordinates near the largest double overflow on the way: the rows forms refuse such a
// result, while the bearing rows (which take only the direction) and an RBF feature at an infinite
// distance (its limit, 0) still answer.
TEST(GeometricFeatureRows, OverflowingResultsAreRefused) {
    // 1e308 is finite, but sums or differences of two such values overflow to infinity.
    constexpr double kBig = 1e308;
    const std::vector<Point> far = {{kBig, 0.0}};
    const std::vector<Point> opposite = {{-kBig, 0.0}};
    const std::vector<Point> low = {{0.0, -kBig}};
    const std::vector<Point> low_east = {{3.0, -kBig}};
    // The distance between 1e308 and -1e308 overflows, so the rows form refuses it.
    expect_geo_error([&] { radial_anchor_distance_rows(far, opposite, std::nullopt); },
                     "radial anchor distances produced non-finite values");
    expect_geo_error([&] { rbf_anchor_feature_rows(far, opposite, std::nullopt, kBig); },
                     "RBF anchor features produced non-finite values");
    EXPECT_EQ(rbf_anchor_feature_rows(far, opposite, std::nullopt, 1.0), std::vector<std::vector<double>>{{0.0}});
    expect_geo_error([&] { local_frame_feature_rows(far, {-kBig, 0.0}, {1.0, 0.0}, std::nullopt); },
                     "local frame features produced non-finite values");
    expect_geo_error([&] { route_feature_rows(low, low_east, std::nullopt); }, "route features produced non-finite values");
    // The two points differ only by 3 in the first coordinate, so the direction stays finite and
    // the expected unit vector is {1, 0}.
    const auto bearings = clockwise_bearing_unit_vector_rows(low, low_east, std::nullopt);
    ASSERT_TRUE(bearings[0].has_value());
    EXPECT_EQ(*bearings[0], (Point{1.0, 0.0}));
}

TEST(LaneCoordinates, RowsOfFourValues) {
    const std::vector<std::vector<double>> rows = {{1, 2, 3, 4}, {-1, 0.5, 1e300, 0}};
    const auto lanes = market_coordinate_rows(rows);
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0], (LaneCoordinateRow{1.0, 2.0, 3.0, 4.0}));
    EXPECT_EQ(lanes[1], (LaneCoordinateRow{-1.0, 0.5, 1e300, 0.0}));
    // No rows gives no lanes rather than an error.
    EXPECT_TRUE(market_coordinate_rows({}).empty());
    const std::string message = "each coordinate row must contain origin_x, origin_y, destination_x, destination_y";
    for (const auto& bad : std::vector<std::vector<std::vector<double>>>{
             {{0, 0, 1, 1}, {0, 0, 1}}, {{1, 2, 3, 4, 5}}, {{}}}) {
        expect_geo_error([&] { market_coordinate_rows(bad); }, message);
    }
}

}  // namespace
}  // namespace ferrolinde::geo_core
