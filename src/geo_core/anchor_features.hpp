#pragma once

// Distances from points to a set of anchor points and their Gaussian radial-basis transform
// exp(-0.5 d^2 / length_scale^2), one value per anchor in anchor order.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "geo_core/route_features.hpp"

namespace ferrolinde::geo_core {

// With no anchors: empty, before anything else is looked at. Otherwise the backend (absent: "cpu")
// is validated, and from 16384 anchors on a backend other than "cpu" the squared distances come
// from the accelerator in single precision. Nothing is checked for finiteness.
std::vector<double> radial_anchor_distances(Point point, std::span<const Point> anchors,
                                            std::optional<std::string_view> backend);

// "length_scale must be finite and positive" first (negative zero refused), then the distances.
std::vector<double> rbf_anchor_features(Point point, std::span<const Point> anchors,
                                        std::optional<std::string_view> backend, double length_scale);

// No points: empty; no anchors: one empty row per point (neither tested further). Otherwise
// "points and anchors must be finite", the backend, and the points x anchors distances, on the
// accelerator from 16384 pairs on a backend other than "cpu", else in parallel rows; a distance
// that overflows is refused ("radial anchor distances produced non-finite values").
std::vector<std::vector<double>> radial_anchor_distance_rows(std::span<const Point> points,
                                                             std::span<const Point> anchors,
                                                             std::optional<std::string_view> backend);

// The length_scale check, then the distances of radial_anchor_distance_rows (an infinite one is
// kept: its feature is 0), then the transform of every entry; a feature that is not finite is
// refused ("RBF anchor features produced non-finite values").
std::vector<std::vector<double>> rbf_anchor_feature_rows(std::span<const Point> points, std::span<const Point> anchors,
                                                         std::optional<std::string_view> backend,
                                                         double length_scale);

}  // namespace ferrolinde::geo_core
