#pragma once

// The weighted zone overlay: every point is assigned to the first zone that contains it, scored by
// a weighted sum of its numeric properties, multiplied by the zone's priority and by an optional
// distance-decay term around an origin, rounded half to even, and ranked. A pure function of its
// inputs, in double precision; every refusal is GeoCoreError::InvalidInput with the overlay's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "geo_core/route_features.hpp"
#include "json/value.hpp"

namespace ferrolinde::geo_core {

struct OverlayOptions {
    std::optional<Point> origin;  // (x, y) = (longitude, latitude)
    bool zone_priority_multiplier = true;
    std::optional<double> bandwidth_meters;  // absent: adaptive per point
    double distance_alpha = 0.0;
    std::string kernel = "none";  // "none", "exponential", "gaussian" or "bisquare", matched exactly
    std::uint64_t precision = 6;
    bool include_debug = false;
};

// The overlay document {"config", "features", "scenario", "schema_version"} of the parsed layers.
json::Value compute_weighted_overlay(const json::Value& points, const json::Value& zones, const json::Value& weights,
                                     const OverlayOptions& options);

// The row order: a greater "boost_score" first (a missing or non-numeric one counts as minus
// infinity), then the smaller "id" by bytes (a non-text id counts as empty).
bool overlay_row_precedes(const json::Value& a, const json::Value& b);

// The whole computation on the three JSON texts, as the Python function runs it without the
// interpreter lock: parse ("invalid points payload: {}", zones, weights), compute, and write the
// document as compact JSON.
std::string weighted_overlay_text(std::string_view points, std::string_view zones, std::string_view weights,
                                  const OverlayOptions& options);

}  // namespace ferrolinde::geo_core
