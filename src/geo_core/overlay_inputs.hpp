#pragma once

// The input layers of the weighted zone overlay: GeoJSON-like feature collections whose geometry
// member is named "ferrometry", parsed into point and zone records. x is the longitude and y the
// latitude in degrees, the order of GeoJSON positions. Every refusal is GeoCoreError::InvalidInput
// naming the feature by its id.

#include <string>
#include <string_view>
#include <vector>

#include "geo_core/route_features.hpp"
#include "json/value.hpp"

namespace ferrolinde::geo_core {

struct OverlayPoint {
    std::string id;
    double x = 0.0;
    double y = 0.0;
    // The feature's "properties" when that is an object, else null (no properties). It points into
    // the parsed points document, which outlives the overlay.
    const json::Value::Object* properties = nullptr;
};

struct OverlayZone {
    std::string id;
    std::vector<Point> ring;  // the outer ring as given: neither closed nor reoriented
    double priority = 1.0;    // "properties"."priority" when a JSON number
    double min_x = 0.0;
    double min_y = 0.0;
    double max_x = 0.0;
    double max_y = 0.0;
};

OverlayPoint parse_point_feature(const json::Value& feature);
OverlayZone parse_zone_feature(const json::Value& feature);

// One ring position [x, y, ...] of the zone named `zone_id`.
Point parse_ring_position(const json::Value& position, std::string_view zone_id);

// Sets the zone's bounding box; "polygon ring must not be empty" for a ring without positions.
void ring_bounding_box(OverlayZone& zone);

// The "features" arrays of the two layers, parsed in order ("points must contain a features
// array", "zones must contain a features array").
std::vector<OverlayPoint> parse_point_layer(const json::Value& document);
std::vector<OverlayZone> parse_zone_layer(const json::Value& document);

// The layer's "name" when a string, else its "type" when a string, else `fallback`.
std::string layer_name(const json::Value& document, std::string_view fallback);

// A JSON number (integer or float) as a double.
bool is_number(const json::Value& value);
double number_value(const json::Value& value);

}  // namespace ferrolinde::geo_core
