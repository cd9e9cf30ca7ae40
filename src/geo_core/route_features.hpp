#pragma once

// Row features of origin-destination routes: midpoint, length and direction on the plane, the
// clockwise bearing unit vector, and the initial great-circle bearing of (latitude, longitude)
// pairs. A row without a usable direction (zero or non-finite length) is absent, not a failure.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ferrolinde::geo_core {

// A pair of doubles: (x, y) on the plane, (latitude, longitude) in degrees on the sphere.
using Point = std::array<double, 2>;

struct RouteFeatureVector {
    Point midpoint;
    double distance = 0.0;
    Point direction;  // unit vector from origin to destination
};

// One route in double precision: absent when the squared length is zero or the length is not
// finite (non-finite input included).
std::optional<RouteFeatureVector> route_feature_vector(Point origin, Point destination);

// The direction of route_feature_vector: (sin, cos) of the bearing clockwise from +y, x east.
std::optional<Point> clockwise_bearing_unit_vector(Point origin, Point destination);

// (east, north) of the initial great-circle bearing from origin to destination, both (latitude,
// longitude) in degrees; absent for identical points and non-finite values.
std::optional<Point> initial_bearing_unit_vector_latlng(Point origin, Point destination);

// The rows forms refuse lists of different lengths ("origins and destinations must have the same
// number of rows") and any non-finite coordinate ("origins and destinations must be finite"), then
// validate `backend` (absent: "cpu"). Route rows (and their bearing form) take the accelerator's
// dense layer from 1024 rows on a backend other than "cpu"; the great-circle rows always run on
// the processor, the selection only validating the name. A route row whose midpoint overflows is
// refused ("route features produced non-finite values"); the bearing rows take only the direction.
std::vector<std::optional<RouteFeatureVector>> route_feature_rows(std::span<const Point> origins,
                                                                  std::span<const Point> destinations,
                                                                  std::optional<std::string_view> backend);
std::vector<std::optional<Point>> clockwise_bearing_unit_vector_rows(std::span<const Point> origins,
                                                                     std::span<const Point> destinations,
                                                                     std::optional<std::string_view> backend);
std::vector<std::optional<Point>> initial_bearing_unit_vector_rows_latlng(std::span<const Point> origins,
                                                                          std::span<const Point> destinations,
                                                                          std::optional<std::string_view> backend);

}  // namespace ferrolinde::geo_core
