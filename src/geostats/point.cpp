/*
 * Computes the anisotropy transform and the planar distances that the neighbour search and the
 * Gaussian process share.
 */
#include "geostats/point.hpp"

#include <cmath>

namespace ferrolinde::geostats {

Point anisotropy_transform(Point point, double angle_degrees, double scaling) {
    // Converts degrees to the radians that std::cos and std::sin take.
    const double theta = angle_degrees * 0.017453292519943295;
    const double cosine = std::cos(theta);
    const double sine = std::sin(theta);
    return Point{point.x * cosine + point.y * sine, (point.y * cosine - point.x * sine) / scaling};
}

double euclidean_distance(Point a, Point b) {
    const double du = a.x - b.x;
    const double dv = a.y - b.y;
    return std::sqrt(dv * dv + du * du);
}

double squared_distance(Point a, Point b) {
    const double dy = a.y - b.y;
    const double dx = a.x - b.x;
    // No square root is taken; squaring keeps the distance order, which is all the search key
    // needs.
    return dy * dy + dx * dx;
}

}  // namespace ferrolinde::geostats
