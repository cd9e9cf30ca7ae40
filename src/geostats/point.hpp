#pragma once

namespace ferrolinde::geostats {

// A planar point (x, y).
struct Point {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Point&) const = default;
};

// The anisotropy transform shared by the variograms and the Gaussian process: with theta the angle
// in radians, (x, y) -> (x cos theta + y sin theta, (y cos theta - x sin theta) / scaling). The
// angle rotates the axes; the scaling stretches distances along the second rotated axis.
Point anisotropy_transform(Point point, double angle_degrees, double scaling);

// sqrt((dv)^2 + (du)^2): the Euclidean distance as the variograms and the Gaussian process take it.
double euclidean_distance(Point a, Point b);

// (b.y - a.y)^2 + (b.x - a.x)^2, in that order of addition: the neighbour search's key.
double squared_distance(Point a, Point b);

}  // namespace ferrolinde::geostats
