/*
 * Parses the point and zone layers of the overlay from parsed JSON documents. Lookups go through
 * `member`, which answers null for non-objects and absent keys, so each check can name the first
 * missing piece. Zone and point parsing share the geometry checks in a fixed order: the geometry
 * member, then its type string, then the expected type name, then the coordinates array. A layer
 * is parsed feature by feature in order, and the first bad feature aborts the whole layer with its
 * id in the message.
 */
#include "geo_core/overlay_inputs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "geo_core/geo_core_error.hpp"

namespace ferrolinde::geo_core {

namespace {

using Type = json::Value::Type;

const json::Value* member(const json::Value& object, std::string_view key) {
    // Answering null for non-objects lets callers chain lookups on any value without checking its
    // type first.
    return object.type() == Type::Object ? object.find(key) : nullptr;
}

bool is_string(const json::Value* value) { return value != nullptr && value->type() == Type::String; }
bool is_array(const json::Value* value) { return value != nullptr && value->type() == Type::Array; }

// "{kind} feature {id} ..." messages.
[[noreturn]] void refuse(std::string_view kind, std::string_view id, std::string_view rest) {
    throw_invalid_input(fmt::format("{} feature {} {}", kind, id, rest));
}

// The "ferrometry" member's coordinates after its type checks.
const json::Value& geometry_coordinates(const json::Value& feature, std::string_view kind, std::string_view id,
                                        std::string_view expected_type, std::string_view missing_coordinates) {
    const json::Value* geometry = member(feature, "ferrometry");
    if (geometry == nullptr) refuse(kind, id, "is missing ferrometry");
    const json::Value* type = member(*geometry, "type");
    if (!is_string(type)) refuse(kind, id, "ferrometry is missing type");
    // The type name must match exactly, so "point" in lower case is refused for a point feature.
    if (type->as_string() != expected_type) refuse(kind, id, fmt::format("must use {} ferrometry", expected_type));
    const json::Value* coordinates = member(*geometry, "coordinates");
    if (!is_array(coordinates)) refuse(kind, id, missing_coordinates);
    return *coordinates;
}

}  // namespace

bool is_number(const json::Value& value) {
    const Type type = value.type();
    return type == Type::Unsigned || type == Type::Signed || type == Type::Float;
}

// Call only after is_number, since any other type falls through to as_float. Integers beyond 2^53
// lose precision in the conversion.
double number_value(const json::Value& value) {
    switch (value.type()) {
        case Type::Unsigned: return static_cast<double>(value.as_unsigned());
        case Type::Signed: return static_cast<double>(value.as_signed());
        default: return value.as_float();
    }
}

OverlayPoint parse_point_feature(const json::Value& feature) {
    const json::Value* id = member(feature, "id");
    // The id must be a JSON string, so a numeric id is refused.
    if (!is_string(id)) throw_invalid_input("point features must provide an id");
    OverlayPoint point;
    point.id = id->as_string();
    const auto& coordinates =
        geometry_coordinates(feature, "point", point.id, "Point", "is missing coordinates").as_array();
    // Only the first two values are read, and any third value such as an elevation is ignored.
    if (coordinates.size() < 2) refuse("point", point.id, "must provide [x, y] coordinates");
    if (!is_number(coordinates[0])) refuse("point", point.id, "x coordinate must be numeric");
    if (!is_number(coordinates[1])) refuse("point", point.id, "y coordinate must be numeric");
    point.x = number_value(coordinates[0]);
    point.y = number_value(coordinates[1]);
    const json::Value* properties = member(feature, "properties");
    // Only a pointer is stored, so the points document must stay alive as long as the point is
    // used.
    if (properties != nullptr && properties->type() == Type::Object) point.properties = &properties->as_object();
    return point;
}

Point parse_ring_position(const json::Value& position, std::string_view zone_id) {
    // The refusals are checked in order: not an array, then fewer than two values, then a
    // non-numeric x, then a non-numeric y.
    if (position.type() != Type::Array) refuse("zone", zone_id, "ring coordinates must be arrays");
    const auto& values = position.as_array();
    if (values.size() < 2) refuse("zone", zone_id, "ring coordinates must have two values");
    if (!is_number(values[0])) refuse("zone", zone_id, "x coordinate must be numeric");
    if (!is_number(values[1])) refuse("zone", zone_id, "y coordinate must be numeric");
    return {number_value(values[0]), number_value(values[1])};
}

void ring_bounding_box(OverlayZone& zone) {
    if (zone.ring.empty()) throw_invalid_input("polygon ring must not be empty");
    // Seeding from the first vertex avoids the need for sentinel infinities. The loop then
    // revisits that vertex harmlessly.
    zone.min_x = zone.max_x = zone.ring.front()[0];
    zone.min_y = zone.max_y = zone.ring.front()[1];
    for (const Point& vertex : zone.ring) {
        zone.min_x = std::min(zone.min_x, vertex[0]);
        zone.max_x = std::max(zone.max_x, vertex[0]);
        zone.min_y = std::min(zone.min_y, vertex[1]);
        zone.max_y = std::max(zone.max_y, vertex[1]);
    }
}

OverlayZone parse_zone_feature(const json::Value& feature) {
    const json::Value* id = member(feature, "id");
    if (!is_string(id)) throw_invalid_input("zone features must provide an id");
    OverlayZone zone;
    zone.id = id->as_string();
    const auto& rings =
        geometry_coordinates(feature, "zone", zone.id, "Polygon", "is missing polygon coordinates").as_array();
    // A Polygon needs at least one ring, and its first entry must itself be an array of positions.
    if (rings.empty() || rings.front().type() != Type::Array) refuse("zone", zone.id, "is missing an outer ring");
    // Further rings are holes, which the overlay does not use.
    const auto& outer = rings.front().as_array();
    zone.ring.reserve(outer.size());
    for (const json::Value& position : outer) zone.ring.push_back(parse_ring_position(position, zone.id));
    ring_bounding_box(zone);
    const json::Value* properties = member(feature, "properties");
    // `member` answers null for non-object properties, so a string or array there simply keeps the
    // default priority.
    if (properties != nullptr) {
        const json::Value* priority = member(*properties, "priority");
        // A non-numeric priority is ignored rather than refused, leaving 1.0.
        if (priority != nullptr && is_number(*priority)) zone.priority = number_value(*priority);
    }
    return zone;
}

std::vector<OverlayPoint> parse_point_layer(const json::Value& document) {
    const json::Value* features = member(document, "features");
    if (!is_array(features)) throw_invalid_input("points must contain a features array");
    std::vector<OverlayPoint> points;
    points.reserve(features->as_array().size());
    for (const json::Value& feature : features->as_array()) points.push_back(parse_point_feature(feature));
    return points;
}

std::vector<OverlayZone> parse_zone_layer(const json::Value& document) {
    const json::Value* features = member(document, "features");
    if (!is_array(features)) throw_invalid_input("zones must contain a features array");
    std::vector<OverlayZone> zones;
    zones.reserve(features->as_array().size());
    for (const json::Value& feature : features->as_array()) zones.push_back(parse_zone_feature(feature));
    return zones;
}

std::string layer_name(const json::Value& document, std::string_view fallback) {
    // "name" wins over "type" when both are strings. A non-string value is skipped, not refused.
    for (const std::string_view key : {"name", "type"}) {
        const json::Value* value = member(document, key);
        if (is_string(value)) return value->as_string();
    }
    return std::string(fallback);
}

}  // namespace ferrolinde::geo_core
