#pragma once

// Coordinates of points in a local frame given by an origin and an axis: "along" the axis and
// "across" it, positive on the left of the axis direction (the axis turned a quarter
// counter-clockwise).

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "geo_core/route_features.hpp"

namespace ferrolinde::geo_core {

// (along, across) of one point, absent when the axis has zero squared length or a non-finite
// length; the point and origin are not checked (non-finite values propagate).
std::optional<Point> local_frame_features(Point point, Point origin, Point axis);

// The same for every point, refusing instead of answering absent: "axis must have finite nonzero
// length", then "points, origin, and axis must be finite", then the backend (absent: "cpu"). From
// 4096 points on a backend other than "cpu" the frame runs as one dense layer in single precision.
// A coordinate that overflows is refused ("local frame features produced non-finite values").
std::vector<Point> local_frame_feature_rows(std::span<const Point> points, Point origin, Point axis,
                                            std::optional<std::string_view> backend);

}  // namespace ferrolinde::geo_core
